/*
 * Checks the media type functions through their public interface, using in-memory strings and no
 * file descriptor. Lookup by extension, sniffing, the script test and header formatting have a
 * test each. The extension lookups also load the machine's /etc/mime.types, and their expectations
 * hold because the built-in types are entered before it.
 */
#include "research/internal/teamfs/mime.h"

#include <string>

#include <gtest/gtest.h>

namespace dovrel::teamfs {
namespace {

TEST(Mime, TypesByExtensionExactThenIgnoringCase) {
  EXPECT_EQ(Extension("report.HTML"), ".HTML");
  EXPECT_EQ(Extension("archive.tar.gz"), ".gz");
  EXPECT_EQ(Extension("Makefile"), "");
  // The built-in table spells this extension in lower case, so an upper-case query can be answered
  // by the lower-case map.
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  // The charset is added to types under text/ and to no others, so SVG comes back without one.
  EXPECT_EQ(TypeByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".csv"), "text/csv; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".unknownext"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

TEST(Mime, SniffsUnknownContent) {
  using namespace std::string_literals;
  struct {
    // Heads with zero bytes use the s suffix, which keeps the literal's full length; a plain
    // literal would end at its first zero. The MP4 heads are split after \x18 because the "f" of
    // "ftyp" is a hex digit and would join the escape.
    std::string head;
    std::string want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"\n\t <!doctype html><p>x", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<b>bold</b>", "text/html; charset=utf-8"},
      {"<bx>", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<html", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0isommp42"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"wOF2abcd", "font/woff2"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"\x01\x02\x03 binary"s, "application/octet-stream"},
  };
  // PrintToString escapes unprintable bytes, so a failing binary head stays readable in the log.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.head), c.want) << testing::PrintToString(c.head);
  // Only the first 512 bytes count.
  std::string long_text(512, 'a');
  // Byte 513 is a control byte that would turn the answer into application/octet-stream if it were
  // looked at.
  long_text.push_back('\x01');
  EXPECT_EQ(DetectContentType(long_text), "text/plain; charset=utf-8");
}

TEST(Mime, ActiveTypesRunScripts) {
  EXPECT_TRUE(activeType("text/html; charset=utf-8"));
  EXPECT_TRUE(activeType("TEXT/HTML"));
  EXPECT_TRUE(activeType("image/svg+xml"));
  EXPECT_TRUE(activeType("application/xhtml+xml"));
  EXPECT_TRUE(activeType("text/xml; charset=utf-8"));
  EXPECT_FALSE(activeType("image/png"));
  EXPECT_FALSE(activeType("text/plain; charset=utf-8"));
  // text/html has to match as a whole, not as a prefix.
  EXPECT_FALSE(activeType("text/htmlx"));
  EXPECT_FALSE(activeType("text/html; charset"));  // does not parse
  EXPECT_FALSE(activeType("x m l"));
}

TEST(Mime, FormatsDownloadNames) {
  EXPECT_EQ(Attachment("report.csv"), "attachment; filename=report.csv");
  // A space is no token byte but is printable, so the value is quoted rather than encoded.
  EXPECT_EQ(Attachment("my report.csv"), "attachment; filename=\"my report.csv\"");
  EXPECT_EQ(Attachment("a\"b\\c"), "attachment; filename=\"a\\\"b\\\\c\"");
  // The two Chinese characters force the extended form for the whole name, which is why the space
  // turns into %20 here instead of being quoted.
  EXPECT_EQ(Attachment("数据 v1.csv"), "attachment; filename*=utf-8''%E6%95%B0%E6%8D%AE%20v1.csv");
  // The final 0x01 triggers the encoding; "%", "'" and "*" are then escaped too, while the dot
  // stays as it is.
  EXPECT_EQ(Attachment("50%'*.txt\x01"), "attachment; filename*=utf-8''50%25%27%2A.txt%01");
  EXPECT_EQ(FormatMediaType("bad type", {}), "");
  EXPECT_EQ(FormatMediaType("Text/Plain", {{"Charset", "utf-8"}}), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace dovrel::teamfs
