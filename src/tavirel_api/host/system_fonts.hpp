#pragma once
// The fonts the user can choose: the Windows machine's fonts, the current user's fonts and the
// custom fonts imported into the data directory, once per family, named from the files' own
// naming tables; and the import of a custom font file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/host/font_names.hpp"
#include "tavirel_api/models/host.hpp"

namespace tavirel_api {

inline constexpr std::string_view FONT_EXTENSIONS[] = {".ttf", ".ttc", ".otf"};
inline constexpr std::uint64_t MAX_IMPORT_FONT_BYTES = 52428800;  // 50 MiB

// Registry value name -> value data (a file name or path), in enumeration order.
using RegistryFontList = std::vector<std::pair<std::string, std::string>>;

// The two font lists of the Windows registry: machine-wide, then the current user's.
inline constexpr std::pair<std::string_view, std::string_view> WINDOWS_REGISTRY_PATHS[] = {
    {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", "system"},
    {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Fonts", "user"},
};

enum class RegistryRoot { local_machine, current_user };

struct RegistryValue {
  std::string name;
  bool is_text = false;  // REG_SZ or REG_EXPAND_SZ
  std::string data;      // UTF-8, as stored (references not expanded)
};

// Read access to the registry's font keys.
class FontRegistry {
 public:
  virtual ~FontRegistry() = default;
  // The key's values in enumeration order (what was read before an enumeration error), or none
  // when the key can't be opened.
  virtual std::optional<std::vector<RegistryValue>> read_values(RegistryRoot root, std::string_view sub_key) = 0;
};

// The Windows registry on a Windows host; none elsewhere.
std::shared_ptr<FontRegistry> host_font_registry();

// A refused import; the message is the user's explanation (answered 400).
class FontImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lower-cased extension of a file name's last component ("" when its only dot is first or last).
std::string font_file_extension(std::string_view file_name);

// The Windows font folders (empty off Windows).
std::vector<std::filesystem::path> default_font_dirs();
// The same from the given environment variables, whatever the host.
std::vector<std::filesystem::path> windows_font_dirs(const std::map<std::string, std::string>& env);
// The folder's font files (direct entries only), by case-folded name.
std::vector<std::filesystem::path> iter_font_files(const std::filesystem::path& font_dir);
// Text values of both registry font lists, the first of each value name kept.
RegistryFontList read_windows_registry_fonts(FontRegistry* registry);
std::string registry_font_display_name(std::string_view value_name);
SystemFontSource font_dir_source(const std::filesystem::path& path,
                                 const std::optional<std::filesystem::path>& custom_font_dir);
bool is_user_font_dir(const std::filesystem::path& path);
bool should_replace_font_record(const SystemFontRecord& current, const SystemFontRecord& candidate);

struct SystemFontServiceOptions {
  std::optional<std::vector<std::filesystem::path>> font_dirs;  // none: default_font_dirs()
  std::optional<std::filesystem::path> custom_font_dir;
  std::optional<RegistryFontList> registry_fonts;  // none: the registry, read on every listing
  FontNameResolver name_resolver;                  // empty: resolve_font_names
  std::shared_ptr<FontRegistry> registry;          // empty: host_font_registry()
};

// One font upload on its way into the custom folder. The bytes go to a hidden temporary file
// without a font extension (never listed), hashed as they come; finish() checks the upload, reads
// its names there and only then renames it to its content name. Whatever is refused or dropped
// leaves nothing behind.
class FontUpload {
 public:
  ~FontUpload();
  FontUpload(const FontUpload&) = delete;
  FontUpload& operator=(const FontUpload&) = delete;

  // Takes the next bytes; false once the upload has passed MAX_IMPORT_FONT_BYTES or can't be
  // written (finish() then says which).
  bool write(const char* data, std::size_t size);
  // Whether write() has refused more bytes.
  bool stopped() const { return size_ > MAX_IMPORT_FONT_BYTES || write_error_ != nullptr; }
  // The stored font's record. Throws FontImportError for a refused upload, another error when
  // the file can't be written.
  SystemFontRecord finish();

 private:
  friend class SystemFontService;
  FontUpload(std::string extension, std::optional<std::filesystem::path> custom_font_dir, FontNameResolver resolver);
  void discard();

  std::string extension_;  // lower-cased, empty when not a font extension
  std::optional<std::filesystem::path> custom_font_dir_;
  FontNameResolver resolver_;
  std::unique_ptr<Sha256> hasher_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool created_dir_ = false;
  bool finished_ = false;
  std::uint64_t size_ = 0;
  std::exception_ptr write_error_;
};

class SystemFontService {
 public:
  explicit SystemFontService(SystemFontServiceOptions options = {});

  SystemFontsResponse list_fonts() const;
  // The folders list_fonts scans, in order.
  std::vector<std::filesystem::path> font_dirs() const;

  // Starts an upload named `filename` (only its extension counts).
  std::unique_ptr<FontUpload> begin_import(std::string_view filename) const;
  // The whole upload at once.
  SystemFontRecord import_font(std::string_view filename, std::string_view content) const;

  const std::optional<std::filesystem::path>& custom_font_dir() const { return options_.custom_font_dir; }

 private:
  SystemFontServiceOptions options_;
};

}  // namespace tavirel_api
