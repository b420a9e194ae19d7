/*
 * Tests the names of a key, the signature text, the acknowledgements and the "rezdev keys"
 * command. A key from a fixed seed gives constant names and texts to compare with, while fresh
 * keys serve where only the relation between key and signature counts. The signatures are also
 * checked by the minisign and openssl programs, so an error made alike in signing and checking
 * would still show.
 */
#include "sync/bundle/signature.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace bundle = rez::bundle;
namespace keys = rez::keys;
namespace fs = std::filesystem;
using rez::sync::records::Ack;

namespace {

// Base64 without padding. It is decoded for the fixed key and also written as it stands into a key
// file for the command test, so the expected names there belong to this same seed.
constexpr const char* kSeedText_signature = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

keys::KeyPair device_a_signature() {
  keys::Seed s{};
  auto b = *keys::from_base64(kSeedText_signature, false);
  // The copy has no bounds check of its own: the decoded text must not be longer than a Seed.
  std::copy(b.begin(), b.end(), s.begin());
  return keys::from_seed(s);
}

// Two lines in the form sha256sum writes: 64 hex digits, two spaces, a path. The digests are made
// up, since the signature covers only this text and no listed file is opened.
const std::string kSums = std::string(64, 'a') + "  manifest.json\n" + std::string(64, 'b') + "  repos/alpha.bundle\n";
const std::string kComment = bundle::trusted_comment("b_3f2a9c0d1e4b", 2, "2026-12-17T21:30:52.123Z");

}  // namespace

TEST(BundleSignature, TheNamesOfAKey) {
  const auto k = device_a_signature();
  // The first group is also the device id that the signature text and the command show for this
  // key.
  EXPECT_EQ(bundle::key_fingerprint(k.public_key), "21fe31df-a154a261-626bf854-046fd227");
  EXPECT_EQ(bundle::minisign_public_key(k.public_key), "RWQh/jHfoVSiYddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea");
  EXPECT_EQ(kComment, "duzozir b_3f2a9c0d1e4b seq 2 2026-12-17T21:30:52.123Z");
}

// The file is minisign's own: the minisign program checks it with the
// device's public key in minisign's form.
TEST(BundleSignature, MinisignChecksWhatWeSign) {
  REZ_NEED_PROGRAM("minisign", "minisign");
  rez::testing::TempDir d;
  const auto k = device_a_signature();
  const std::string sig = bundle::sign_sums(k, kSums, kComment);
  // Written without an added line break: the file must hold exactly the bytes that were signed.
  rez::testing::write_file(d / "SHA256SUMS", kSums);
  rez::testing::write_file(d / "SHA256SUMS.sig", sig);
  auto ok = rez::testing::run_shell("cd " + d.path().string() + " && minisign -Vm SHA256SUMS -x SHA256SUMS.sig -P " +
                                    bundle::minisign_public_key(k.public_key));
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Trusted comment: " + kComment), std::string::npos) << ok.out;
  // One more byte in the signed file has to be enough for minisign to refuse it.
  rez::testing::write_file(d / "SHA256SUMS", kSums + "x");
  auto changed = rez::testing::run_shell("cd " + d.path().string() + " && minisign -Vm SHA256SUMS -x SHA256SUMS.sig -P " +
                                         bundle::minisign_public_key(k.public_key) + " 2>&1");
  EXPECT_NE(changed.code, 0);
}

// Starts from one good signature text and damages one part for each refused case, so the expected
// message shows which check stopped it.
TEST(BundleSignature, EachCheckInItsOrder) {
  const auto k = device_a_signature();
  const std::string good = bundle::sign_sums(k, kSums, kComment);
  // Returns line n counted from 0 without its line break: each round moves `at` just past the next
  // break, so line(1) starts after the first one.
  auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return good.substr(at, good.find('\n', at) - at);
  };
  const std::string l1 = line(0), l2 = line(1), l3 = line(2), l4 = line(3);
  EXPECT_EQ(l1, "untrusted comment: signature from REZ device 21fe31df");
  // Padded base64 turns each 3 bytes, or the rest of them, into 4 characters: the 74-byte blob
  // gives 25 groups and 100 characters, the 64-byte global signature 22 groups and 88.
  EXPECT_EQ(l2.size(), 100u);
  EXPECT_EQ(l4.size(), 88u);
  // A second key signs the same sums and comment, so only the key differs. Its blob is the second
  // line of its text, cut out here to be put among the good lines.
  const auto other = keys::generate();
  const std::string by_other = bundle::sign_sums(other, kSums, kComment);
  std::string other_blob = by_other.substr(by_other.find('\n') + 1);
  other_blob = other_blob.substr(0, other_blob.find('\n'));

  // The accepted cases cover CRLF line ends, blanks after the base64 lines and text after the
  // fourth line. A blank added to the trusted comment is refused, because that line is signed as
  // it stands. The blob cut to 98 characters fails as base64, since 98 is not a multiple of 4,
  // while the short "RWQ=" gets past that step and fails on its size.
  struct Case {
    std::string file;
    std::string sums;
    std::string error;  // empty: accepted
  } cases[] = {
      {good, kSums, ""},
      {l1 + "\r\n" + l2 + "\r\n" + l3 + "\r\n" + l4 + "\r\n", kSums, ""},
      {l1 + "\n" + l2 + "  \n" + l3 + "\n" + l4 + " \nmore\n", kSums, ""},
      {"", kSums, "the signature file is empty"},
      {l1, kSums, "the signature file has no signature"},
      {l1 + "\n" + l2.substr(0, 98) + "\n" + l3 + "\n" + l4 + "\n", kSums, "the signature is not base64"},
      {l1 + "\n" + l2 + "\n" + "comment: x\n" + l4 + "\n", kSums, "the signature file has no trusted comment"},
      {l1 + "\n" + l2 + "\n" + l3 + "\n", kSums, "the signature file has no global signature"},
      {l1 + "\n" + l2 + "\n" + l3 + "\n" + l4.substr(1) + "\n", kSums, "the global signature is not base64"},
      {l1 + "\n" + "RWQ=" + "\n" + l3 + "\n" + l4 + "\n", kSums,
       "the signature is not an ed25519 signature in minisign's format"},
      {l1 + "\n" + other_blob + "\n" + l3 + "\n" + l4 + "\n", kSums,
       "the signature was made by another key than the one the bundle names"},
      {good, kSums + "x", "the signature does not match the contents"},
      {l1 + "\n" + l2 + "\n" + l3 + " \n" + l4 + "\n", kSums, "the signed comment was changed"},
  };
  for (const auto& c : cases) {
    auto r = bundle::verify_signature(k.public_key, c.sums, c.file);
    // The message after << is built only when the expectation fails, so error() is not called on a
    // success.
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error().message << "\n" << c.file;
    else {
      // ASSERT and not EXPECT: the next line reads error(), which needs a failed result.
      ASSERT_FALSE(r) << c.file;
      EXPECT_EQ(r.error().message, c.error) << c.file;
    }
  }
}

// An acknowledgement counts only under its own key and device id, with its
// values rebuilt in their order for the check; openssl checks the same bytes.
TEST(BundleSignature, AcknowledgementsSignedAndRead) {
  rez::testing::TempDir d;
  const auto k = keys::generate();
  Ack ack;
  ack.bundle_id = "b_0123456789ab";
  ack.chain = "ch_0123456789ab";
  ack.seq = 3;
  ack.heads = {{"beta", std::string(40, 'b')}, {"alpha", std::string(40, 'a')}};
  ack.at = "2026-12-17T21:30:52.123Z";
  // Comes after the other fields are set, because the signature covers them.
  bundle::sign_ack(k, ack);
  EXPECT_EQ(ack.importer, keys::device_id(k.public_key));
  rez::testing::write_file(d / "ack.json", rez::json::to_json_pretty(ack) + "\n");
  auto read = bundle::read_ack(d / "ack.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, ack);

  // Keys in another order: still the same values.
  const std::string reordered = R"({"sig":")" + ack.sig + R"(","at":")" + ack.at + R"(","heads":{"beta":")" +
                                std::string(40, 'b') + R"(","alpha":")" + std::string(40, 'a') + R"("},"publicKey":")" +
                                ack.public_key + R"(","importer":")" + ack.importer +
                                R"(","seq":3,"chain":"ch_0123456789ab","bundleId":"b_0123456789ab"})";
  // Only the outer keys change their order; "heads" keeps beta before alpha, as in the record that
  // was signed.
  rez::testing::write_file(d / "reordered.json", reordered);
  EXPECT_TRUE(bundle::read_ack(d / "reordered.json"));

  // The two bad records fail at different steps. The first has an importer that is not its key's
  // device id; in the second, seq 4 no longer matches the signature made over seq 3.
  Ack other_importer = ack;
  other_importer.importer = "00000000";
  Ack changed = ack;
  changed.seq = 4;
  for (const auto& bad : {other_importer, changed}) {
    rez::testing::write_file(d / "bad.json", rez::json::to_json_pretty(bad));
    EXPECT_FALSE(bundle::read_ack(d / "bad.json"));
  }
  // Text that does not parse and a file that does not exist both give nothing, with no way to tell
  // them apart.
  rez::testing::write_file(d / "junk.json", "{");
  EXPECT_FALSE(bundle::read_ack(d / "junk.json"));
  EXPECT_FALSE(bundle::read_ack(d / "missing.json"));

  REZ_NEED_PROGRAM("openssl", "openssl");
  // openssl over the signed text and an SPKI of the raw key.
  const std::string spki_prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  rez::testing::write_file(d / "pub.der", spki_prefix + std::string(k.public_key.begin(), k.public_key.end()));
  rez::testing::write_file(d / "msg", rez::sync::records::ack_signed_bytes(ack));
  // openssl takes the raw signature, so the base64 is undone first.
  rez::testing::write_file(d / "sig", *keys::from_base64(ack.sig, true));
  auto ok = rez::testing::run_shell("cd " + d.path().string() +
                                    " && openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey pub.der -in msg "
                                    "-sigfile sig");
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
}

TEST(BundleSignature, RezdevKeysShowsTheDeviceNames) {
  rez::testing::TempDir d;
  rez::testing::write_file(d / "ka", kSeedText_signature);
  ::chmod((d / "ka").c_str(), 0600);
  auto r = rez::testing::rezdev("keys " + (d / "ka").string());
  EXPECT_EQ(r.code, 0) << r.err;
  // The whole output is compared, so the order of the members and the final line break count too.
  EXPECT_EQ(r.out,
            R"({"device":"21fe31df","public_key":"ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",)"
            R"("fingerprint":"21fe31df-a154a261-626bf854-046fd227"})"
            "\n");
  // The same seed with a padding sign added is refused: a key file has to hold the unpadded form.
  rez::testing::write_file(d / "kb", std::string(kSeedText_signature) + "=");
  ::chmod((d / "kb").c_str(), 0600);
  auto bad = rez::testing::rezdev("keys " + (d / "kb").string());
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "the device key at " + (d / "kb").string() + " is not a key\n");
}
