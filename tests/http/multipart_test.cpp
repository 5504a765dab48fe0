// The streamed multipart reader: parts and bytes the same however the body is cut into pieces.
#include <gtest/gtest.h>

#include "tavirel_api/http/multipart.hpp"
#include "tavirel_api/http/router.hpp"

using namespace tavirel_api;

namespace {

struct Part {
  std::string name, filename, content_type, data;
  bool operator==(const Part&) const = default;
};

struct Parsed {
  std::vector<Part> parts;
  bool ok = false;
};

// Parses `body` fed in pieces of `piece` bytes (0: all at once).
Parsed parse(const std::string& body, std::size_t piece = 0, const std::string& boundary = "XyZ") {
  // Each part's header fields become a new entry with empty data, and the returned sink appends to
  // out.parts.back(). This relies on the parser delivering all of a part's bytes before it
  // announces the next part.
  Parsed out;
  http::MultipartParser parser(boundary, [&](const http::MultipartPart& part) -> http::PartSink {
    out.parts.push_back({part.name, part.filename, part.content_type, {}});
    return [&out](const char* data, std::size_t size) {
      out.parts.back().data.append(data, size);
      return true;
    };
  });
  bool fed = true;
  // A piece of 0 becomes one byte longer than the body, so the loop below feeds everything in one
  // call. For example, a 10-byte body gets a step of 11 and one feed of 10 bytes.
  if (piece == 0) piece = body.size() + 1;
  // The last piece is clipped by min: a 10-byte body with piece 3 is fed as 3, 3, 3 and 1 bytes.
  // The loop stops at the first feed that returns false.
  for (std::size_t at = 0; at < body.size() && fed; at += piece)
    fed = parser.feed(body.data() + at, std::min(piece, body.size() - at));
  // finish runs only when every feed succeeded. A body that never reaches its close delimiter is
  // expected to fail here rather than in feed.
  out.ok = fed && parser.finish();
  return out;
}

// The form mixes several hard cases: a preamble, a delimiter followed by spaces, a lower-case
// header name, a quoted filename with backslash escapes, and data holding boundary-like text. It
// also has a filename* parameter, an empty part, and an epilogue that repeats the boundary after
// the close delimiter.
const std::string FORM =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"asset_type\"\r\n"
    "\r\n"
    "audio\r\n"
    "--XyZ  \r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\" C:\\\\x.wav\"\r\n"
    "Content-Type: audio/wav\r\n"
    "\r\n"
    "RIFF\r\n--XyNotTheEnd\r\n\r\nx--XyZ\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"; filename*=utf-8''%E4%B8%AD.txt\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ";

}  // namespace

TEST(Multipart, PartsAreTheSameHoweverTheBodyIsCut) {
  // The file part keeps "--XyNotTheEnd" and the trailing "x--XyZ", because only "--XyZ" after a
  // CRLF ends a part; that CRLF is not part of the data. In the filename, escaped quotes become
  // plain quotes while the doubled backslash stays as sent.
  const std::vector<Part> expected = {
      {"asset_type", "", "", "audio"},
      {"file", "a \"b\" C:\\\\x.wav", "audio/wav", "RIFF\r\n--XyNotTheEnd\r\n\r\nx--XyZ"},
      {"title", "中.txt", "", ""},
  };
  // Small piece sizes such as 1, 2, 3 and 5 split delimiters, CRLFs and header lines at every
  // offset. 0 feeds the whole body at once.
  for (std::size_t piece : {0, 1, 2, 3, 5, 7, 13, 64}) {
    const Parsed parsed = parse(FORM, piece);
    EXPECT_TRUE(parsed.ok) << piece;
    EXPECT_EQ(parsed.parts, expected) << piece;
  }
}

TEST(Multipart, ABodyStartingWithItsBoundaryAndAnEmptyForm) {
  // No preamble: the body opens with the delimiter itself, the name is unquoted, and the close
  // delimiter has no CRLF after it.
  const Parsed one = parse("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--");
  EXPECT_TRUE(one.ok);
  ASSERT_EQ(one.parts.size(), 1u);
  EXPECT_EQ(one.parts[0], (Part{"a", "", "", "1"}));
  // A close delimiter alone is an empty form: accepted, with no parts.
  EXPECT_TRUE(parse("--XyZ--\r\n").ok);
}

TEST(Multipart, MalformedBodiesAreRefused) {
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  // Every body must be refused at each piece size below. The last one is a header line of 20000
  // bytes that never ends, so it is expected to be refused even though no blank line ever arrives.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"no closing boundary", "--XyZ\r\n" + disposition + "data"},
      {"no boundary at all", "just text"},
      {"empty body", ""},
      {"junk after a delimiter", "--XyZjunk\r\n" + disposition + "x\r\n--XyZ--"},
      {"part without a disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--"},
      {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ--"},
      {"header line without a colon", "--XyZ\r\nContent-Disposition: form-data; name=a\r\nbroken\r\n\r\nx\r\n--XyZ--"},
      {"endless part headers", "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX: " + std::string(20000, 'h')},
  };
  for (const auto& [what, body] : bad) {
    for (std::size_t piece : {0, 1, 9}) EXPECT_FALSE(parse(body, piece).ok) << what << " / " << piece;
  }
}

TEST(Multipart, ASinkThatStopsEndsTheBody) {
  int parts = 0;
  // The sink refuses the first bytes it is given, which should end the whole body.
  http::MultipartParser parser("XyZ", [&](const http::MultipartPart&) -> http::PartSink {
    ++parts;
    return [](const char*, std::size_t) { return false; };
  });
  // Once a sink has returned false, feed and finish keep returning false, and no later part is
  // opened.
  EXPECT_FALSE(parser.feed(FORM.data(), FORM.size()));
  EXPECT_FALSE(parser.feed("more", 4));
  EXPECT_FALSE(parser.finish());
  EXPECT_EQ(parts, 1);
}

TEST(Multipart, BoundaryFromTheContentType) {
  // The media type is matched without regard to case. A quoted boundary may hold spaces and a
  // colon, and further parameters after it are ignored.
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(http::multipart_boundary("Multipart/Form-Data;boundary=\"a b:c\"; charset=utf-8"), "a b:c");
  // No boundary, an empty one, another multipart subtype, or a boundary of 201 characters all give
  // nullopt.
  EXPECT_EQ(http::multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(http::multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=" + std::string(201, 'b')), std::nullopt);
}

TEST(Multipart, RequestsReadTheirFormFromAWholeOrAStreamedBody) {
  // Only part names are collected; the sink accepts and drops every byte.
  const auto read = [](http::Request& rq) {
    std::vector<std::string> names;
    rq.read_multipart([&](const http::MultipartPart& part) -> http::PartSink {
      names.push_back(part.name);
      return [](const char*, std::size_t) { return true; };
    });
    return names;
  };
  const std::vector<std::string> expected = {"asset_type", "file", "title"};

  http::Request whole("POST", "/api/assets");
  // The header name is lower-case here and capitalised below; both requests are expected to find
  // the boundary.
  whole.set_headers({{"content-type", "multipart/form-data; boundary=XyZ"}});
  whole.set_body(FORM);
  EXPECT_EQ(read(whole), expected);

  http::Request streamed("POST", "/api/assets");
  streamed.set_headers({{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  // The reader hands FORM to the sink in 10-byte pieces and gives up as soon as the sink returns
  // false.
  streamed.set_body_reader([](const auto& sink) {
    for (std::size_t at = 0; at < FORM.size(); at += 10)
      if (!sink(FORM.data() + at, std::min<std::size_t>(10, FORM.size() - at))) return false;
    return true;
  });
  EXPECT_EQ(read(streamed), expected);

  http::Request cut("POST", "/api/assets");
  cut.set_headers({{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  // Half of FORM ends inside a part, before any close delimiter, so reading it must throw
  // BodyReadError.
  cut.set_body(FORM.substr(0, FORM.size() / 2));
  EXPECT_THROW(read(cut), http::BodyReadError);
}

TEST(Multipart, AStreamedBodyReadWholeStopsAtItsLimit) {
  http::Request rq("POST", "/api/echo");
  std::size_t offered = 0;
  // The reader offers 1 MiB pieces until it has offered more than MAX_BODY_BYTES, stopping early
  // if the sink refuses.
  rq.set_body_reader([&](const auto& sink) {
    const std::string piece(1 << 20, 'x');
    while (offered <= http::MAX_BODY_BYTES) {
      offered += piece.size();
      if (!sink(piece.data(), piece.size())) return false;
    }
    return true;
  });
  try {
    // Reading a streamed body whole must refuse it with 413 once it passes MAX_BODY_BYTES.
    rq.body();
    FAIL() << "no refusal";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 413);
  }
  // The sink refuses no more than one piece past the limit, so the reader is cut short instead of
  // being drained.
  EXPECT_LE(offered, http::MAX_BODY_BYTES + (1 << 20));
}
