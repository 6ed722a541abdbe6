// Content types: the fixed extension table, the magic-number detector, then WHATWG sniffing.
#include "window/mimetype.h"

#include <gtest/gtest.h>

namespace varnix::window {
namespace {

using namespace std::string_literals;

// Checks which of several sources decides a file's content type. GetMimetype looks at the path's
// extension first and examines the bytes only when the extension is not in its table, while
// SniffContentType is the last step, tested here directly. Results from the bytes are remembered
// by path, so each sniffed case needs a path that no other test uses with different content.
TEST(Mimetype, ExtensionTableWinsOverContent) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.avif", "image/avif"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.gif", "image/gif"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.jpeg", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"assets/a.b.js", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.pdf", "application/pdf"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"a.wasm", "application/wasm"},
      {"a.webp", "image/webp"},
      {"a.xml", "text/xml; charset=utf-8"},
  };
  // Every row gets the same bytes, which start like a GIF, so a type taken from the content would
  // show up as image/gif in all the other rows.
  for (const auto& c : cases) EXPECT_EQ(GetMimetype(c.path, "GIF89a not really"), c.type) << c.path;
}

TEST(Mimetype, UnknownExtensionsAreSniffedByMagicNumbersFirst) {
  struct Case {
    const char* path;
    // The "s" suffix on the literals keeps the zero bytes; a plain literal would end at its first
    // one.
    std::string head;
    const char* type;
  } cases[] = {
      {"sniff/logo", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0"s,
       "image/png"},
      {"sniff/archive.tgz", "\x1f\x8b\x08\0\0\0\0\0\0\x03"s, "application/gzip"},
      {"sniff/README", "plain words\n", "text/plain; charset=us-ascii"},
      {"sniff/folder.v2/notes", "plain words\n", "text/plain; charset=us-ascii"},
      // the detector knows nothing of these bytes: the web sniffing rules decide
      {"sniff/blob", "\x01\x02\x03\x04\x05\x06"s, "application/octet-stream"},
      {"sniff/empty", "", "text/plain; charset=utf-8"},
  };
  // The charset shows which step answered: us-ascii comes from the detector, utf-8 from the web
  // rules, as for the empty file.
  for (const auto& c : cases) EXPECT_EQ(GetMimetype(c.path, c.head), c.type) << c.path;
}

// Leading white space is skipped before a tag, and a single control byte such as \x01 turns text
// into application/octet-stream. The MP4 literal is split after \x18 because the "f" of "ftyp" is
// a hex digit and would be read as part of the escape. That \x18 is the box length, the 24 bytes
// of the whole row.
TEST(Mimetype, WhatwgSniffing) {
  struct Case {
    std::string head;
    const char* type;
  } cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" must be followed by a space or ">"
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xef\xbb\xbfhello"s, "text/plain; charset=utf-8"},
      {"\xfe\xff\0h"s, "text/plain; charset=utf-16be"},
      {"GIF87a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x1a\x45\xdf\xa3"s, "video/webm"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04"s, "application/zip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"just text", "text/plain; charset=utf-8"},
      {"bin\x01ary"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.head), c.type) << c.head;
}

// The first content seen for a path fixes its type: the second call has plain text but still gets
// gzip. The third call gives the same text under a new path, which shows that the path made the
// difference.
TEST(Mimetype, SniffedTypeIsCachedByPath) {
  EXPECT_EQ(GetMimetype("cache/data", "\x1f\x8b\x08\0"s), "application/gzip");
  EXPECT_EQ(GetMimetype("cache/data", "now plain text"), "application/gzip");
  EXPECT_EQ(GetMimetype("cache/other", "now plain text"), "text/plain; charset=us-ascii");
}

}  // namespace
}  // namespace varnix::window
