// How the installation describes itself: version, release manifest, architecture, machine id.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/host/updates.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;
using tavirel_test::write_text;

TEST(Updates, VersionInfoFallsBackPerKey) {
  TempDir root;
  // With no version.json, both fields take their defaults.
  EXPECT_EQ(read_version_info(root.path()).version, "0.1.0");
  EXPECT_EQ(read_version_info(root.path()).channel, "alpha");

  // A version made only of blanks counts as missing, but the channel is not trimmed.
  write_text(root / "version.json", R"({"version": "  ", "channel": " beta "})");
  VersionInfo v = read_version_info(root.path());
  EXPECT_EQ(v.version, "0.1.0");
  EXPECT_EQ(v.channel, " beta ");  // kept as stored

  // A non-string version falls back on its own, while the channel from the same file is used.
  write_text(root / "version.json", R"({"version": 2, "channel": "stable"})");
  EXPECT_EQ(read_version_info(root.path()).version, "0.1.0");
  EXPECT_EQ(read_version_info(root.path()).channel, "stable");

  // A file with a byte-order mark, one that is not UTF-8 and one that is not an object are each
  // ignored whole.
  for (const char* unreadable : {"\xEF\xBB\xBF{\"version\": \"1.2.3\"}", "{\"version\": \"1.\xff\"}", "[\"1.2.3\"]"}) {
    write_text(root / "version.json", unreadable);
    EXPECT_EQ(read_version_info(root.path()).version, "0.1.0") << unreadable;
  }
}

TEST(Updates, ReleaseManifestModeOrUnknown) {
  TempDir root;
  // A missing file or a non-object gives nullopt, while an empty mode string gives "unknown".
  EXPECT_EQ(read_release_manifest(root.path()).package_mode, std::nullopt);
  write_text(root / "release-manifest.json", "[]");
  EXPECT_EQ(read_release_manifest(root.path()).package_mode, std::nullopt);
  write_text(root / "release-manifest.json", R"({"package_mode": ""})");
  EXPECT_EQ(read_release_manifest(root.path()).package_mode, "unknown");
  write_text(root / "release-manifest.json", R"({"package_mode": "portable"})");
  EXPECT_EQ(read_release_manifest(root.path()).package_mode, "portable");
}

TEST(Updates, ArchitectureNames) {
  // The aliases are matched without regard to letter case.
  EXPECT_EQ(normalize_arch("AMD64"), "x64");
  EXPECT_EQ(normalize_arch("amd64"), "x64");
  EXPECT_EQ(normalize_arch("X86_64"), "x64");
  EXPECT_EQ(normalize_arch("ARM64"), "arm64");
  EXPECT_EQ(normalize_arch(""), "unknown");
  // Only non-emptiness is checked, because the value depends on the host.
  EXPECT_FALSE(host_machine_type().empty());
}

TEST(Updates, MachineIdIsTheHashOfTheCanonicalFingerprint) {
  // "abc" has the standard SHA-256 test-vector digest, which checks the hash before it is used for
  // ids.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Keys sorted by code point, no white space, non-ASCII escaped.
  const MachineFingerprint fp{{"b", "é"}, {"a", "1"}};
  EXPECT_EQ(machine_id_from_fingerprint(fp), sha256_hex(R"({"a":"1","b":"\u00e9"})"));

  const std::string id = host_machine_id();
  EXPECT_TRUE(Regex("[0-9a-f]{64}").full_match(id)) << id;
  // Two calls give the same id.
  EXPECT_EQ(host_machine_id(), id);
}
