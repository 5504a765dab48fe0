#pragma once
// What a runner changes in its interpreter before it imports a model library: the module search
// path, the process environment and native-library folders. Tests substitute a plain fake.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavirel_api::runners {

// The one platform check of the runners: DLL search folders and .pyd modules exist on Windows only.
#ifdef _WIN32
inline constexpr bool kWindowsHost = true;
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr bool kWindowsHost = false;
inline constexpr char kPathListSeparator = ':';
#endif

class RunnerHost {
 public:
  virtual ~RunnerHost() = default;
  // The interpreter's module search path (sys.path), in order.
  virtual std::vector<std::string> module_path() const = 0;
  // Inserts before position `index`; an index past the end appends.
  virtual void insert_module_path(std::size_t index, const std::string& entry) = 0;
  virtual std::optional<std::string> get_env(const std::string& name) const = 0;
  // Sets a variable for the interpreter and for the process (child processes, native code).
  virtual void set_env(const std::string& name, const std::string& value) = 0;
  // Registers a folder for native-library loading; false when refused. Only called on Windows.
  virtual bool add_dll_directory(const std::string& folder) = 0;
  // The interpreter's executable (sys.executable).
  virtual std::string executable() const = 0;
};

// A path as the interpreter's path type shows it: repeated separators and "." parts collapsed,
// no trailing separator ("a//b/./c/" -> "a/b/c"; "" -> ".").
std::filesystem::path normal_path(const std::string& text);
// The same after making it absolute and resolving links (missing parts are kept as written).
std::filesystem::path resolved_path(const std::filesystem::path& path);
// Path equality as path values: case and separator spelling only matter off Windows.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `folder` exists as a folder (errors count as no).
bool is_folder(const std::filesystem::path& folder);

}  // namespace tavirel_api::runners
