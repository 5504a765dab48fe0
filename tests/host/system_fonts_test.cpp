// The font catalogue (folders, registry names, one record per family by source) and the import of
// custom fonts, with the streamed upload that leaves nothing behind when it is refused.
#include <gtest/gtest.h>

#include <map>

#include "host/font_test_support.hpp"
#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/host/system_fonts.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Names keyed by file name; other files have none.
FontNameResolver resolver_of(std::map<std::string, FontNames> names) {
  // Looks names up by file name only, so the folder a path lies in never matters. A file missing
  // from the map gets no names, which the service treats as a file whose names could not be read.
  return [names](const fs::path& path) -> std::optional<FontNames> {
    auto it = names.find(path.filename().string());
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
}

// Flattens each record into "family|display|file name|source" so that one vector comparison checks
// the order and every field. The path is cut to its file name so the temporary folder does not
// show in the expected strings.
std::vector<std::string> describe(const SystemFontsResponse& response) {
  std::vector<std::string> out;
  for (const auto& f : response.fonts)
    out.push_back(f.family + "|" + f.display_name + "|" + fs::path(f.path).filename().string() + "|" +
                  std::string(rec::to_text(f.source)));
  return out;
}

// A missing (root, sub key) pair answers nullopt, like an absent registry key. A present one hands
// back its stored values in the order they were assigned.
class FakeRegistry : public FontRegistry {
 public:
  std::map<std::pair<RegistryRoot, std::string>, std::vector<RegistryValue>> keys;
  std::optional<std::vector<RegistryValue>> read_values(RegistryRoot root, std::string_view sub_key) override {
    auto it = keys.find({root, std::string(sub_key)});
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

// Gives an empty list when the folder does not exist, so refusal checks can count zero files
// without the custom folder ever being created. It lists only direct children, by file name.
std::vector<fs::path> file_names(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

}  // namespace

// Expected result: the three Arial files collapse into one record because "ARIAL" matches "Arial"
// regardless of case, and the custom copy wins over system. The user YaHei wins over the system
// one. Blank families, non-font extensions, ".ttf" and the sub folder give no record. The
// survivors are sorted by display name.
TEST(SystemFonts, OneRecordPerFamilyBySourceThenSortedByDisplayName) {
  TempDir dir;
  const fs::path system = dir / "Windows/Fonts", user = dir / "AppData/Local/Microsoft/Windows/Fonts",
                 custom = dir / "data/fonts/custom";
  // The content is never read because the resolver supplies the names. stemonly.otf has no entry,
  // and its expected record shows the file stem serving as both family and display name.
  for (const char* f : {"b-arial.ttf", "A-arial.TTF", "yahei.ttc", "stemonly.otf", ".ttf", "notes.txt"})
    write_text(system / f, "x");
  write_text(system / "sub/inner.ttf", "x");
  write_text(user / "yahei-user.ttf", "x");
  write_text(custom / "0123.ttf", "x");
  write_text(system / "blank.ttf", "x");
  write_text(system / "nodisplay.ttf", "x");
  SystemFontServiceOptions options;
  options.font_dirs = std::vector<fs::path>{system, user};
  options.custom_font_dir = custom;
  options.registry_fonts = RegistryFontList{};
  // blank.ttf has a family of spaces only and is dropped. nodisplay.ttf has an empty display name,
  // so it takes its family, normalized from an ideographic space to a plain one.
  options.name_resolver = resolver_of({{"b-arial.ttf", {"Arial", "Arial B"}},
                                       {"A-arial.TTF", {"Arial", "Arial A"}},
                                       {"yahei.ttc", {"Microsoft YaHei", "微软雅黑"}},
                                       {"yahei-user.ttf", {"microsoft yahei", "雅黑 user"}},
                                       {"0123.ttf", {"ARIAL", "My Arial"}},
                                       {"blank.ttf", {"  ", "Blank"}},
                                       {"nodisplay.ttf", {"Only\u3000Family", ""}}});
  const SystemFontService service(options);
  // The custom folder comes after the configured folders in the list the service reports.
  EXPECT_EQ(service.font_dirs(), (std::vector<fs::path>{system, user, custom}));
  EXPECT_EQ(describe(service.list_fonts()), (std::vector<std::string>{
                                                "ARIAL|My Arial|0123.ttf|custom",
                                                "Only Family|Only Family|nodisplay.ttf|system",
                                                "stemonly|stemonly|stemonly.otf|system",
                                                "microsoft yahei|雅黑 user|yahei-user.ttf|user",
                                            }));
  // The custom folder is "custom" wherever it lies; the per-user path is "user".
  EXPECT_EQ(font_dir_source(dir / "data/fonts/../fonts/custom", custom), SystemFontSource::custom);
  // A backslash path in the per-user Windows font location counts as "user" on this host too. The
  // call before it shows that a ".." segment still matches the custom folder.
  EXPECT_EQ(font_dir_source("C:\\Users\\A\\AppData\\Local\\Microsoft\\Windows\\Fonts", std::nullopt),
            SystemFontSource::user);
  // A folder that is neither the custom folder nor the per-user location is "system".
  EXPECT_EQ(font_dir_source(system, std::nullopt), SystemFontSource::system);
}

TEST(SystemFonts, RegistryNamesFileNamesWithoutReadableNames) {
  TempDir dir;
  write_text(dir / "Fonts/msyh.ttc", "x");
  write_text(dir / "Fonts/simsun.ttc", "x");
  FakeRegistry registry;
  // Index 0 is read under local_machine and index 1 under current_user, matching the roots the
  // fake keys use below.
  const std::string machine(WINDOWS_REGISTRY_PATHS[0].first), user(WINDOWS_REGISTRY_PATHS[1].first);
  // The non-string "Binary" value and the "Empty" value with no data give no entry, which leaves
  // two entries from this key.
  registry.keys[{RegistryRoot::local_machine, machine}] = {
      {"Microsoft YaHei & Microsoft YaHei UI (TrueType)", true, "msyh.ttc"},
      {"Old SimSun (TrueType)", true, "simsun.ttc"},
      {"Binary", false, ""},
      {"Empty", true, ""},
  };
  // The repeated "Old SimSun (TrueType)" name is dropped, so the machine entry stays; that is why
  // the list has 3 entries. The second value gives a full path with an upper-case file name, yet
  // the listing below applies it to simsun.ttc.
  registry.keys[{RegistryRoot::current_user, user}] = {
      {"Old SimSun (TrueType)", true, "ignored.ttc"},
      {"  SimSun  (Font Collection)", true, "C:\\Users\\A\\AppData\\Local\\Microsoft\\Windows\\Fonts\\SIMSUN.TTC"},
  };
  const RegistryFontList fonts = read_windows_registry_fonts(&registry);
  ASSERT_EQ(fonts.size(), 3u);
  EXPECT_EQ(fonts[1], (std::pair<std::string, std::string>{"Old SimSun (TrueType)", "simsun.ttc"}));
  // Only the first name before " & " is kept, and the parenthesised type suffix is removed.
  EXPECT_EQ(registry_font_display_name("Microsoft YaHei & Microsoft YaHei UI (TrueType)"), "Microsoft YaHei");
  SystemFontServiceOptions options;
  options.font_dirs = std::vector<fs::path>{dir / "Fonts"};
  options.registry = std::make_shared<FakeRegistry>(registry);
  // With no readable names, every listed family comes from the registry.
  options.name_resolver = [](const fs::path&) { return std::nullopt; };
  // The later registry value for simsun.ttc names it.
  EXPECT_EQ(describe(SystemFontService(options).list_fonts()),
            (std::vector<std::string>{"Microsoft YaHei|Microsoft YaHei|msyh.ttc|system", "SimSun|SimSun|simsun.ttc|system"}));
  // Off Windows there is no registry and no default folder.
  EXPECT_TRUE(read_windows_registry_fonts(host_font_registry().get()).empty());
  // This host is not Windows, so there are no default folders.
  EXPECT_TRUE(default_font_dirs().empty());
  // A missing WINDIR falls back to C:/Windows. Without LOCALAPPDATA no per-user folder is added.
  EXPECT_EQ(windows_font_dirs({}), (std::vector<fs::path>{fs::path("C:/Windows") / "Fonts"}));
  EXPECT_EQ(windows_font_dirs({{"WINDIR", "D:/Win"}, {"LOCALAPPDATA", "E:/L"}}),
            (std::vector<fs::path>{fs::path("D:/Win") / "Fonts", fs::path("E:/L") / "Microsoft" / "Windows" / "Fonts"}));
  // With default options there is no folder to scan and no registry list, so the catalogue is
  // empty.
  EXPECT_TRUE(SystemFontService(SystemFontServiceOptions{}).list_fonts().fonts.empty());
}

TEST(SystemFonts, ImportChecksInOrderAndStoresByContent) {
  TempDir dir;
  // The custom folder is not created in advance. Each refusal below must also leave it absent.
  const fs::path custom = dir / "fonts/custom";
  SystemFontServiceOptions options;
  options.custom_font_dir = custom;
  options.font_dirs = std::vector<fs::path>{};
  const SystemFontService service(options);
  const std::string font = font_file({win(1, u"Import Me"), win(4, u"Import Me Bold")});
  struct Refusal {
    const char* filename;
    std::string content;
    const char* message;
  };
  // The filename extension is checked first: an empty filename is refused even with a valid font.
  // Then come emptiness, the size cap (one byte over MAX_IMPORT_FONT_BYTES), an unreadable file,
  // and a font that has a full name but no family.
  const Refusal refusals[] = {
      {"font.woff", "", "只支持导入 .ttf、.otf、.ttc 字体文件。"},
      {"", font, "只支持导入 .ttf、.otf、.ttc 字体文件。"},
      {"a.ttf", "", "字体文件为空。"},
      {"a.ttf", std::string(MAX_IMPORT_FONT_BYTES + 1, 'x'), "字体文件过大，请选择 50MB 以内的字体文件。"},
      {"a.ttf", "not a font at all", "无法识别该字体文件，请选择有效的字体文件。"},
      {"a.ttf", font_file({win(4, u"Full only")}), "无法识别该字体文件，请选择有效的字体文件。"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(error_of<FontImportError>([&] { service.import_font(r.filename, r.content); }), r.message) << r.message;
    EXPECT_FALSE(fs::exists(custom)) << "left behind by " << r.message;
  }
  // A "../" prefix and an upper-case extension still end up directly in the custom folder. The
  // stored name is 16 characters plus a lower-case ".ttf".
  const SystemFontRecord record = service.import_font("../up/Font.TTF", font);
  EXPECT_EQ(record.family, "Import Me");
  EXPECT_EQ(record.display_name, "Import Me");
  EXPECT_EQ(record.source, SystemFontSource::custom);
  EXPECT_EQ(fs::path(record.path).parent_path(), custom);
  EXPECT_EQ(fs::path(record.path).filename().string().size(), 16u + 4u);
  EXPECT_EQ(fs::path(record.path).extension(), ".ttf");
  // The same bytes under another upload name map to the same path, and only one file exists.
  EXPECT_EQ(service.import_font("other.ttf", font).path, record.path);
  EXPECT_EQ(file_names(custom).size(), 1u);
  EXPECT_EQ(describe(service.list_fonts()).size(), 1u);

  // A resolver giving a blank family refuses with its own message.
  options.name_resolver = [](const fs::path&) { return FontNames{" ", "x"}; };
  // With a custom resolver, the resolver judges the file. The bytes "abc" pass the content check,
  // and the blank family gets the name-reading message.
  EXPECT_EQ(error_of<FontImportError>([&] { SystemFontService(options).import_font("b.otf", "abc"); }),
            "无法读取字体名称，请选择有效的字体文件。");
  // The same blank-family resolver now gets the missing-folder message, so the folder check comes
  // before the name check.
  options.custom_font_dir.reset();
  EXPECT_EQ(error_of<FontImportError>([&] { SystemFontService(options).import_font("b.otf", "abc"); }),
            "当前环境没有配置用户字体目录。");
  // Neither failed import touched the file already stored.
  EXPECT_EQ(file_names(custom).size(), 1u);
}

TEST(SystemFonts, StreamedUploadIsNeverListedUntilCheckedAndStopsAtTheCap) {
  TempDir dir;
  const fs::path custom = dir / "custom";
  SystemFontServiceOptions options;
  options.custom_font_dir = custom;
  options.font_dirs = std::vector<fs::path>{};
  const SystemFontService service(options);
  const std::string font = font_file({win(1, u"Streamed")});
  // Half the font is written here; list_fonts must not show the incomplete file.
  auto upload = service.begin_import("s.ttf");
  ASSERT_TRUE(upload->write(font.data(), 10));
  // Half written: a file is there, but not one the catalogue lists.
  EXPECT_EQ(file_names(custom).size(), 1u);
  EXPECT_TRUE(service.list_fonts().fonts.empty());
  ASSERT_TRUE(upload->write(font.data() + 10, font.size() - 10));
  // finish checks the completed bytes. Only after that does the font appear in the catalogue.
  EXPECT_EQ(upload->finish().family, "Streamed");
  EXPECT_EQ(service.list_fonts().fonts.size(), 1u);

  // Past 50 MiB the upload stops at once and its file is gone.
  auto big = service.begin_import("big.ttf");
  // 50 writes of 1 MiB bring the upload to exactly 50 MiB, which is still accepted. One more byte
  // goes over the cap.
  const std::string chunk(1 << 20, 'x');
  bool accepted = true;
  for (int i = 0; i < 50 && accepted; ++i) accepted = big->write(chunk.data(), chunk.size());
  EXPECT_TRUE(accepted);  // exactly 50 MiB passes
  EXPECT_FALSE(big->write("x", 1));
  EXPECT_TRUE(big->stopped());
  // The refused upload's file has been removed, leaving only the "Streamed" font.
  EXPECT_EQ(file_names(custom).size(), 1u);
  // finish on a stopped upload reports the same too-large message as a direct import.
  EXPECT_EQ(error_of<FontImportError>([&] { big->finish(); }), "字体文件过大，请选择 50MB 以内的字体文件。");
  // An upload dropped half way leaves nothing.
  { service.begin_import("drop.ttf")->write("abc", 3); }
  // Destroying an upload that was never finished removes its partial file.
  EXPECT_EQ(file_names(custom).size(), 1u);
}
