/*
 * Builds the catalogue of selectable fonts and stores imported custom font files. list_fonts scans
 * font_dirs() and names each file with the name resolver. When that fails it uses the registry's
 * display name for the file name, else the file stem, keeping one record per case-folded family
 * with custom over user over system folders, sorted by display name. An import runs begin_import,
 * then write for each chunk, then finish, which checks the upload, reads its names and renames the
 * temporary file. Dropping a FontUpload before finish removes what it wrote.
 */
#include "tavirel_api/host/system_fonts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace tavirel_api {

namespace {

constexpr bool HOST_IS_WINDOWS =
#ifdef _WIN32
    true;
#else
    false;
#endif

// Higher wins in should_replace_font_record; any source other than custom and user ranks as a
// system folder.
int source_priority(SystemFontSource source) {
  switch (source) {
    case SystemFontSource::custom: return 2;
    case SystemFontSource::user: return 1;
    default: return 0;
  }
}

// Example: "Arial.TTF" has the extension ".ttf", four characters long, leaving "Arial"; a name
// with no extension is returned whole.
std::string file_stem(const std::string& name) {
  const std::string ext = font_file_extension(name);
  return name.substr(0, name.size() - ext.size());
}

// The last component of a registry value's data: a file name or a Windows path.
std::string registry_file_name(std::string_view data) {
  // Example: "C:\Windows\Fonts\arial.ttf" gives "arial.ttf", and a bare "arial.ttf" is returned
  // unchanged.
  const std::size_t cut = data.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? data : data.substr(cut + 1));
}

#ifdef _WIN32
// The first call only measures the UTF-8 length, and the second converts into a buffer of that
// size.
std::string utf8_of(const wchar_t* w, int length) {
  if (length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, length, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide_of(std::string_view s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

class Win32FontRegistry final : public FontRegistry {
 public:
  // Each value is enumerated twice: first with no data buffer, to learn its byte size, then into a
  // buffer one wide character larger. name_length is reset because the first call overwrote it.
  // Enumeration stops at the first failure, the normal end of the list included, and the key is
  // closed either way.
  std::optional<std::vector<RegistryValue>> read_values(RegistryRoot root, std::string_view sub_key) override {
    HKEY key = nullptr;
    const HKEY base = root == RegistryRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    if (RegOpenKeyExW(base, wide_of(sub_key).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    std::vector<RegistryValue> values;
    for (DWORD index = 0;; ++index) {
      wchar_t name[16384];
      DWORD name_length = 16384;
      DWORD type = 0, data_bytes = 0;
      if (RegEnumValueW(key, index, name, &name_length, nullptr, &type, nullptr, &data_bytes) != ERROR_SUCCESS) break;
      std::wstring data(data_bytes / sizeof(wchar_t) + 1, L'\0');
      name_length = 16384;
      DWORD size = data_bytes;
      if (RegEnumValueW(key, index, name, &name_length, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                        &size) != ERROR_SUCCESS)
        break;
      RegistryValue value;
      value.name = utf8_of(name, static_cast<int>(name_length));
      value.is_text = type == REG_SZ || type == REG_EXPAND_SZ;
      if (value.is_text) {
        // Stored strings may end in one or more NULs; cutting them keeps names and file names
        // comparable.
        std::size_t chars = size / sizeof(wchar_t);
        while (chars > 0 && data[chars - 1] == L'\0') --chars;
        value.data = utf8_of(data.data(), static_cast<int>(chars));
      }
      values.push_back(std::move(value));
    }
    RegCloseKey(key);
    return values;
  }
};
#endif

}  // namespace

std::shared_ptr<FontRegistry> host_font_registry() {
#ifdef _WIN32
  return std::make_shared<Win32FontRegistry>();
#else
  // With no registry, read_windows_registry_fonts returns nothing, so unless registry_fonts is
  // given, unreadable files fall back to their file stem.
  return nullptr;
#endif
}

std::string font_file_extension(std::string_view file_name) {
  // Only the last component counts, from its last dot. Example: "dir/Noto.Sans.OTF" gives ".otf".
  const std::string name = path_name(fs::path(std::string(file_name)));
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::lower(std::string_view(name).substr(dot));
}

std::vector<fs::path> windows_font_dirs(const std::map<std::string, std::string>& env) {
  const auto windir = env.find("WINDIR");
  // A missing WINDIR falls back to C:/Windows, and the per-user folder is added only for a
  // non-empty LOCALAPPDATA.
  std::vector<fs::path> dirs{fs::path(windir == env.end() ? std::string("C:/Windows") : windir->second) / "Fonts"};
  const auto local = env.find("LOCALAPPDATA");
  if (local != env.end() && !local->second.empty())
    dirs.push_back(fs::path(local->second) / "Microsoft" / "Windows" / "Fonts");
  return dirs;
}

std::vector<fs::path> default_font_dirs() {
  if (!HOST_IS_WINDOWS) return {};
  std::map<std::string, std::string> env;
  for (const char* name : {"WINDIR", "LOCALAPPDATA"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return windows_font_dirs(env);
}

std::vector<fs::path> iter_font_files(const fs::path& font_dir) {
  std::error_code ec;
  // A missing folder, or one whose status can't be read, yields no files and no error.
  if (!fs::is_directory(font_dir, ec)) return {};
  std::vector<std::pair<std::string, fs::path>> files;
  // A folder that exists but can't be listed fails the listing.
  for (const auto& entry : fs::directory_iterator(font_dir)) {
    std::error_code type_error;
    // Entries whose type can't be read are skipped like non-files.
    if (!entry.is_regular_file(type_error)) continue;
    const std::string name = entry.path().filename().string();
    const std::string ext = font_file_extension(name);
    if (std::find(std::begin(FONT_EXTENSIONS), std::end(FONT_EXTENSIONS), ext) == std::end(FONT_EXTENSIONS)) continue;
    files.emplace_back(text::casefold(name), font_dir / name);
  }
  // UTF-8 byte order is code-point order.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (auto& file : files) out.push_back(std::move(file.second));
  return out;
}

// Visits each path under the machine root, then the current-user root. A value name already seen
// is skipped, so the first in that order wins; the check scans the list so far.
RegistryFontList read_windows_registry_fonts(FontRegistry* registry) {
  RegistryFontList fonts;
  if (!registry) return fonts;
  for (const auto& [sub_key, label] : WINDOWS_REGISTRY_PATHS) {
    for (RegistryRoot root : {RegistryRoot::local_machine, RegistryRoot::current_user}) {
      const auto values = registry->read_values(root, sub_key);
      if (!values) continue;
      for (const auto& value : *values) {
        if (!value.is_text || value.data.empty()) continue;
        const bool known = std::any_of(fonts.begin(), fonts.end(), [&](const auto& f) { return f.first == value.name; });
        if (!known) fonts.emplace_back(value.name, value.data);
      }
    }
  }
  return fonts;
}

// Example: "Cambria & Cambria Math (TrueType)" loses its marker, is cut at the ampersand to
// "Cambria ", and normalizes to "Cambria".
std::string registry_font_display_name(std::string_view value_name) {
  std::string name(value_name);
  for (const char* marker : {"(TrueType)", "(OpenType)", "(All res)", "(Font Collection)"})
    name = text::replace_all(name, marker, "");
  if (const auto amp = name.find('&'); amp != std::string::npos) name.resize(amp);
  return normalize_font_name(name);
}

bool is_user_font_dir(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text::lower(text).find("/appdata/local/microsoft/windows/fonts") != std::string::npos;
}

// Both paths are made absolute and canonicalised, then compared case-insensitively on Windows. If
// either step fails, the folder is classified by is_user_font_dir alone.
SystemFontSource font_dir_source(const fs::path& path, const std::optional<fs::path>& custom_font_dir) {
  if (custom_font_dir) {
    std::error_code e1, e2;
    const fs::path a = fs::weakly_canonical(fs::absolute(path, e1), e1);
    const fs::path b = fs::weakly_canonical(fs::absolute(*custom_font_dir, e2), e2);
    if (!e1 && !e2) {
      const bool same = HOST_IS_WINDOWS ? text::casefold(a.string()) == text::casefold(b.string()) : a == b;
      if (same) return SystemFontSource::custom;
    }
  }
  return is_user_font_dir(path) ? SystemFontSource::user : SystemFontSource::system;
}

bool should_replace_font_record(const SystemFontRecord& current, const SystemFontRecord& candidate) {
  // Strictly greater, so at equal priority the record seen first, by folder order and then sorted
  // file order, stays.
  return source_priority(candidate.source) > source_priority(current.source);
}

SystemFontService::SystemFontService(SystemFontServiceOptions options) : options_(std::move(options)) {
  if (!options_.name_resolver) options_.name_resolver = resolve_font_names;
  // A host registry is created only when no fixed registry list is given either.
  if (!options_.registry && !options_.registry_fonts) options_.registry = host_font_registry();
}

std::vector<fs::path> SystemFontService::font_dirs() const {
  std::vector<fs::path> dirs = options_.font_dirs ? *options_.font_dirs : default_font_dirs();
  if (options_.custom_font_dir) dirs.push_back(*options_.custom_font_dir);
  return dirs;
}

SystemFontsResponse SystemFontService::list_fonts() const {
  const RegistryFontList registry =
      options_.registry_fonts ? *options_.registry_fonts : read_windows_registry_fonts(options_.registry.get());
  std::map<std::string, std::string> registry_by_filename;
  for (const auto& [value_name, data] : registry) {
    if (data.empty()) continue;
    // Keyed by lower-cased file name; when two values name the same file, the later display name
    // overwrites the earlier.
    registry_by_filename[text::lower(registry_file_name(data))] = registry_font_display_name(value_name);
  }

  struct Entry {
    SystemFontRecord record;
    std::string display_key, family_key;
  };
  std::map<std::string, Entry> by_family;
  for (const fs::path& dir : font_dirs()) {
    const SystemFontSource source = font_dir_source(dir, options_.custom_font_dir);
    for (const fs::path& file : iter_font_files(dir)) {
      std::optional<FontNames> names = options_.name_resolver(file);
      // Unreadable files are still listed, with the registry's name or the file stem as both
      // family and display name.
      if (!names) {
        const std::string name = file.filename().string();
        const auto known = registry_by_filename.find(text::lower(name));
        std::string fallback = known != registry_by_filename.end() ? known->second : std::string();
        if (fallback.empty()) fallback = file_stem(name);
        names = FontNames{fallback, fallback};
      }
      std::string family = normalize_font_name(names->first);
      if (family.empty()) continue;
      std::string display = normalize_font_name(names->second);
      if (display.empty()) display = family;
      // Families merge case-insensitively: the first spelling seen stays unless a higher-priority
      // folder replaces the whole record.
      std::string key = text::casefold(family);
      SystemFontRecord record{family, display, file.string(), source};
      auto found = by_family.find(key);
      if (found == by_family.end()) {
        by_family.emplace(key, Entry{std::move(record), text::casefold(display), key});
      } else if (should_replace_font_record(found->second.record, record)) {
        found->second = Entry{std::move(record), text::casefold(display), key};
      }
    }
  }
  // Pointers into the map stay valid because std::map nodes don't move. Family keys are unique, so
  // the sort's order is total.
  std::vector<const Entry*> order;
  order.reserve(by_family.size());
  for (const auto& [key, entry] : by_family) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    return std::tie(a->display_key, a->family_key) < std::tie(b->display_key, b->family_key);
  });
  SystemFontsResponse response;
  response.fonts.reserve(order.size());
  for (const Entry* entry : order) response.fonts.push_back(entry->record);
  return response;
}

// ---------------------------------------------------------------------------------------------
// Import

FontUpload::FontUpload(std::string extension, std::optional<fs::path> custom_font_dir, FontNameResolver resolver)
    : extension_(std::move(extension)),
      custom_font_dir_(std::move(custom_font_dir)),
      resolver_(std::move(resolver)),
      hasher_(std::make_unique<Sha256>()) {}

FontUpload::~FontUpload() {
  if (!finished_) discard();
}

// Each release is guarded and then reset, so a second call does nothing.
void FontUpload::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  if (!temporary_.empty()) fs::remove(temporary_, ignored);
  temporary_.clear();
  // A folder this upload made is removed again when it stayed empty.
  if (created_dir_ && custom_font_dir_) fs::remove(*custom_font_dir_, ignored);
  created_dir_ = false;
}

bool FontUpload::write(const char* data, std::size_t size) {
  if (finished_ || write_error_) return false;
  // The size is counted before anything is written, so the chunk that crosses the limit is
  // refused, and every later write fails the same test.
  size_ += size;
  if (size_ > MAX_IMPORT_FONT_BYTES) {
    discard();
    return false;
  }
  // An upload that will be refused anyway is only counted.
  if (extension_.empty() || !custom_font_dir_ || size == 0) return true;
  try {
    if (fd_ < 0) {
      std::error_code ec;
      // created_dir_ is set only when create_directories actually made the folder, so discard
      // never removes a folder that existed before.
      if (!fs::is_directory(*custom_font_dir_, ec)) created_dir_ = fs::create_directories(*custom_font_dir_);
      temporary_ = temporary_sibling(*custom_font_dir_ / "import");
      fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        temporary_.clear();
        throw fs::filesystem_error("cannot write the font upload", *custom_font_dir_,
                                   std::error_code(errno, std::generic_category()));
      }
    }
    hasher_->update(std::string_view(data, size));
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw fs::filesystem_error("cannot write the font upload", temporary_,
                                   std::error_code(errno, std::generic_category()));
      }
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // The exception is kept rather than thrown, so finish can rethrow the real cause after its own
    // checks.
    write_error_ = std::current_exception();
    discard();
    return false;
  }
  return true;
}

SystemFontRecord FontUpload::finish() {
  // Set first, so the destructor leaves cleanup to the Cleanup guard, which discards on any throw
  // until keep is set after the rename.
  finished_ = true;
  struct Cleanup {
    FontUpload* upload;
    bool keep = false;
    ~Cleanup() {
      if (!keep) upload->discard();
    }
  } cleanup{this};
  // The checks run in this order, so a wrong extension is reported even when the file is also
  // empty or too large.
  if (extension_.empty()) throw FontImportError("只支持导入 .ttf、.otf、.ttc 字体文件。");
  if (size_ == 0) throw FontImportError("字体文件为空。");
  if (size_ > MAX_IMPORT_FONT_BYTES) throw FontImportError("字体文件过大，请选择 50MB 以内的字体文件。");
  if (!custom_font_dir_) throw FontImportError("当前环境没有配置用户字体目录。");
  if (write_error_) std::rethrow_exception(write_error_);
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw fs::filesystem_error("cannot write the font upload", temporary_,
                               std::error_code(errno, std::generic_category()));
  }
  fd_ = -1;
  // The first 16 hex digits of the SHA-256 digest plus the extension, so identical content always
  // maps to one name, and the rename replaces an existing file there.
  const fs::path target = *custom_font_dir_ / (hasher_->hex_digest().substr(0, 16) + extension_);
  // The names are read from the unchecked file before it gets a name the catalogue lists.
  const std::optional<FontNames> names = resolver_(temporary_);
  if (!names)
    throw FontImportError("无法识别该字体文件，请选择有效的字体文件。");
  const std::string family = normalize_font_name(names->first);
  if (family.empty()) throw FontImportError("无法读取字体名称，请选择有效的字体文件。");
  std::string display = normalize_font_name(names->second);
  if (display.empty()) display = family;
  // If the rename throws, the guard still removes the temporary file and any folder this upload
  // created.
  fs::rename(temporary_, target);
  temporary_.clear();
  cleanup.keep = true;
  return SystemFontRecord{family, display, target.string(), SystemFontSource::custom};
}

std::unique_ptr<FontUpload> SystemFontService::begin_import(std::string_view filename) const {
  std::string ext = font_file_extension(filename);
  // An unlisted extension becomes empty, so the upload is only counted and finish refuses it.
  if (std::find(std::begin(FONT_EXTENSIONS), std::end(FONT_EXTENSIONS), ext) == std::end(FONT_EXTENSIONS)) ext.clear();
  // Uses new rather than std::make_unique because the constructor is private and only this class
  // is a friend.
  return std::unique_ptr<FontUpload>(new FontUpload(std::move(ext), options_.custom_font_dir, options_.name_resolver));
}

SystemFontRecord SystemFontService::import_font(std::string_view filename, std::string_view content) const {
  auto upload = begin_import(filename);
  upload->write(content.data(), content.size());
  return upload->finish();
}

}  // namespace tavirel_api
