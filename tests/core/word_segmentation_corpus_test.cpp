// Token-for-token parity with Debian's python3-jieba on more than a megabyte of text: every message
// of the zh_CN and zh_TW catalogues installed on the machine, then generated text that mixes Han
// runs, Latin words, numbers, punctuation and white space (seeded, so every run cuts the same
// text). The reference script builds the corpus and cuts it; the test cuts the same texts here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/word_segmentation.hpp"

namespace {

namespace fs = std::filesystem;
using tavirel_api::Json;
using Tokens = std::vector<std::string>;

// The interpreter path is fixed so the reference is the system Python's packaged jieba, whatever
// python3 comes first on PATH.
constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";
// The script stops adding texts once its running UTF-8 byte count reaches this limit, so the total
// may go slightly past 1100 KiB. The test later requires at least 1 MiB.
constexpr std::size_t CORPUS_BYTES = 1100 * 1024;

// argv: output file, jieba cache folder, corpus size in bytes.
constexpr const char* REFERENCE = R"py(
import glob, gettext, json, random, sys
import jieba
jieba.setLogLevel(60)
jieba.dt.tmp_dir = sys.argv[2]
limit = int(sys.argv[3])
texts, size = [], 0
def add(text):
    global size
    if text and size < limit:
        texts.append(text)
        size += len(text.encode("utf-8"))
for lang in ("zh_CN", "zh_TW"):
    for path in sorted(glob.glob("/usr/share/locale/%s/LC_MESSAGES/*.mo" % lang)):
        try:
            catalog = gettext.GNUTranslations(open(path, "rb"))._catalog
        except Exception:
            continue
        for key in sorted(catalog, key=repr):
            value = catalog[key]
            if isinstance(value, str) and size < limit * 2 // 3:
                add(value)
han = sorted({c for t in texts for c in t if "\u4e00" <= c <= "\u9fff"}) or [chr(0x4e00 + i) for i in range(2000)]
rng = random.Random(20261217)
letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
def piece():
    kind = rng.randrange(6)
    if kind < 3:
        return "".join(rng.choice(han) for _ in range(rng.randint(1, 12)))
    if kind == 3:
        return "".join(rng.choice(letters) for _ in range(rng.randint(1, 8)))
    if kind == 4:
        return str(rng.randint(0, 99999)) + rng.choice(["", ".5", "%", "年", "个", " "])
    return rng.choice(["，", "。", " ", "、", "！", "？", "：", "\u201c", "\u201d", "-", "(", ")", "\n"])
while size < limit:
    add("".join(piece() for _ in range(rng.randint(2, 14))))
json.dump({"texts": texts, "tokens": [jieba.lcut(t) for t in texts]}, open(sys.argv[1], "w"), ensure_ascii=True)
)py";

// Returns false when the interpreter is missing or cannot import jieba within 60 seconds, so the
// test skips instead of failing.
bool reference_available() {
  if (!fs::exists(DEBIAN_PYTHON)) return false;
  tavirel_api::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  return tavirel_api::run_process({DEBIAN_PYTHON, "-c", "import jieba"}, options).exit_code == 0;
}

// Joins tokens with '|' so a mismatch shows where the token boundaries fall; an empty list gives
// an empty string.
std::string shown(const Tokens& tokens) {
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : "|") + t;
  return out;
}

TEST(WordSegmentationCorpus, MatchesPython3JiebaOnAMegabyte) {
  if (!reference_available())
    GTEST_SKIP() << DEBIAN_PYTHON << " cannot import jieba: install Debian's python3-jieba (scripts/setup does)";
  // mkdtemp rewrites the XXXXXX suffix in place, which is why the pattern is a writable char array
  // that is then read back as the folder path.
  char pattern[] = "/tmp/tavirel-jieba-corpus-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  tavirel_api::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  // TMPDIR sends the script's temporary files into the private folder. LC_ALL=C.UTF-8 fixes the
  // locale so decoding does not depend on the machine's settings.
  options.env = std::map<std::string, std::string>{{"TMPDIR", dir.string()}, {"LC_ALL", "C.UTF-8"}};
  // The arguments follow the script's argv order: output JSON file, jieba cache folder, byte
  // limit.
  const auto run = tavirel_api::run_process(
      {DEBIAN_PYTHON, "-c", REFERENCE, (dir / "cut.json").string(), dir.string(), std::to_string(CORPUS_BYTES)},
      options);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const Json reference = tavirel_api::read_json_file(dir / "cut.json");
  std::error_code ignored;
  // The folder is removed as soon as the reference has been read; the error_code overload keeps a
  // failed removal from throwing.
  fs::remove_all(dir, ignored);

  const Json& texts = reference.at("texts");
  const Json& tokens = reference.at("tokens");
  // texts and tokens are parallel arrays, and a length mismatch would misalign every comparison,
  // so it stops the test.
  ASSERT_EQ(texts.size(), tokens.size());
  std::size_t bytes = 0;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // get_ref reads the stored string without copying it. Its byte length, not its character
    // count, is what adds up toward the 1 MiB check.
    const std::string& text = texts[i].get_ref<const std::string&>();
    bytes += text.size();
    const Tokens want = tokens[i].get<Tokens>();
    const Tokens got = tavirel_api::jieba_cut(text);
    // Every mismatch is counted, but only the first ten are reported in detail, which keeps the
    // output readable when many texts differ.
    if (got != want && ++mismatches <= 10)
      ADD_FAILURE() << "text " << i << ": " << text << "\n  python: " << shown(want) << "\n  ours:   " << shown(got);
  }
  // Makes sure a pass really compared at least a megabyte of text, not a corpus that came out
  // short.
  EXPECT_GE(bytes, 1024u * 1024u);
  EXPECT_EQ(mismatches, 0u) << "of " << texts.size() << " texts";
}

}  // namespace
