/*
 * Checks the path functions, the display order and reading of listings, the selection by indices
 * and the numbering of copied names. Most tests walk a table of inputs and expected results and
 * print the input when a row fails. The helpers entries and names turn short literals into
 * listings and listings back into names, so that an expected order reads as a plain list. Nothing
 * here needs a window, a service or a disk.
 */
#include "file_window/listing.h"
#include "file_window/path_text.h"
#include "file_window/transfer_runner.h"
#include "file_window/transfer_state.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::file_window {
namespace {

using testing::error_message_of;

// The rows cover an empty folder, surplus trailing separators, and the choice of separator, which
// follows the folder: "C:" without a backslash joins with "/".
TEST(PathText, Joins) {
  const struct {
    const char* folder;
    const char* name;
    const char* joined;
  } cases[] = {
      {"", "a", "a"},
      {"/", "a", "/a"},
      {"///", "a", "/a"},
      {"/home/me/", "x", "/home/me/x"},
      {"C:\\", "a", "C:\\a"},
      {"C:", "a", "C:/a"},
      {"\\\\server\\share\\", "a", "\\\\server\\share\\a"},
      {"É:\\Dir", "ß", "É:\\Dir\\ß"},
      {"/données/", "😀 x", "/données/😀 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path_text(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
}

// Roots and a bare server name are their own parents, which gives a walk upwards a fixed point. An
// empty or relative path without a separator has the empty text as parent.
TEST(PathText, Parents) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"C:\\Users\\me", "C:\\Users"},
      {"C:\\Users", "C:\\"},
      {"C:/Users", "C:/"},
      {"C:\\", "C:\\"},
      {"C:/", "C:/"},
      {"/home/me", "/home"},
      {"/home/me/", "/home"},
      {"/home", "/"},
      {"/", "/"},
      {"", ""},
      {"relative", ""},
      {"\\\\server\\share", "\\\\server"},
      {"\\\\server", "\\\\server"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share"},
      {"\\\\?\\C:\\Users", "\\\\?\\C:\\"},
      // Three characters, not three bytes: a drive letter outside ASCII is still a drive root.
      {"É:\\", "É:\\"},
      {"É:/Dir", "É:/"},
      {"/שלום/مجلد", "/שלום"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_path_text(c.path), c.parent) << c.path;
}

// "C:" fails because a drive root needs its separator, and "É:\" because the drive letter must be
// ASCII. The collected roots keep their input order and spelling.
TEST(PathText, Roots) {
  const struct {
    const char* path;
    bool root;
  } cases[] = {
      {"/", true},          {"C:\\", true},          {"c:/", true},  {"\\\\?\\D:\\", true},
      {"/Volumes/Data", true}, {"/Volumes/", false},  {"/Volumes/Data/x", false},
      {"C:", false},        {"É:\\", false},         {"", false},    {"/home", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_root_path(c.path), c.root) << c.path;
  EXPECT_EQ(collect_root_folders({"/home/me", "/", "D:\\", "/Volumes/X"}),
            (std::vector<std::string>{"/", "D:\\", "/Volumes/X"}));
}

// Roots lose their separator too, so "/" becomes the empty text. These results serve comparison
// and are not paths to open.
TEST(PathText, NormalisesForComparison) {
  const struct {
    const char* path;
    const char* normal;
  } cases[] = {
      {"C:\\Users\\", "c:\\users"},
      {"c:/users", "c:\\users"},
      {"\\\\?\\C:\\X\\", "c:\\x"},
      {"\\\\?\\UNC\\Srv\\Share", "\\\\srv\\share"},
      {"/", ""},
      {"/home/Me//", "/home/Me"},  // POSIX form keeps its case
      {"É:/Dir", "é:\\dir"},
      {"C:\\İ", "c:\\i\xCC\x87"},               // full mapping: dotted capital I gains a combining dot
      {"C:\\ΟΔΟΣ", "c:\\οδος"},                 // final sigma
      {"C:\\Straße", "c:\\straße"},
      {"C:\\E\xCC\x81", "c:\\e\xCC\x81"},       // combining acute stays after its letter
      {"C:\\😀", "c:\\😀"},
      {"C:\\\xEF\xBF\xBD", "c:\\\xEF\xBF\xBD"},  // U+FFFD
      {"C:\\שלום", "c:\\שלום"},
      {"/مجلد/", "/مجلد"},
      {"😀:/x", "😀:\\x"},  // second character ":" makes it Windows form
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path_text(c.path), c.normal) << c.path;
}

TEST(PathText, StripsVerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\É:\\x"), "É:\\x");
  // One character after the prefix cannot be a drive, and in the next case the second character is
  // no colon, so both texts stay whole.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C"), "\\\\?\\C");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\ab"), "\\\\?\\ab");
  EXPECT_EQ(strip_verbatim_prefix("/home"), "/home");
  EXPECT_EQ(last_path_component("C:\\Users\\me\\"), "me");
  EXPECT_EQ(last_path_component("/home"), "home");
}

TEST(PathText, OverlapIsByWholeComponents) {
  TransferJob job;
  job.source_folder = "/";
  job.names = {"a"};
  // The job's item is "/a" and the selected one "/a/b", which lies inside it.
  EXPECT_TRUE(job_overlaps_selection(job, "/a", {"b"}));
  EXPECT_TRUE(job_overlaps_selection(job, "/", {"a"}));
  // "/ab" shares its first bytes with "/a" but is a different component.
  EXPECT_FALSE(job_overlaps_selection(job, "/", {"ab"}));
  job.source_folder = "/a";
  job.names = {"b"};
  EXPECT_TRUE(job_overlaps_selection(job, "/", {"a"}));  // the selection contains the job's item
  job.source_folder = "C:\\Dir";
  job.names = {"Sub"};
  // "C:\Dir\Sub" and "c:/dir/sub/x" differ in case and separator, yet the second still lies inside
  // the first.
  EXPECT_TRUE(job_overlaps_selection(job, "c:/dir/sub", {"x"}));
  EXPECT_FALSE(job_overlaps_selection(job, "c:/dir", {"Sub2"}));
}

// Size and modified time stay 0, so a sort of these entries can depend on nothing but the name and
// the folder flag.
std::vector<Entry> entries(std::initializer_list<std::pair<const char*, bool>> items) {
  std::vector<Entry> out;
  for (const auto& [name, directory] : items) out.push_back(Entry{name, 0, directory, 0});
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(Sort, ByNameFoldersFirstTiesByExactBytes) {
  auto list = entries({{"b.txt", false}, {"A.txt", false}, {"a.txt", false}, {"Z", true}});
  sort_entries(list, "", false);
  EXPECT_EQ(names(list), (std::vector<std::string>{"Z", "A.txt", "a.txt", "b.txt"}));
  // Descending order reverses the names but neither the folder rule nor the tie rule: "A.txt"
  // still comes before "a.txt", since both lower to the same key.
  sort_entries(list, "name", true);
  EXPECT_EQ(names(list), (std::vector<std::string>{"Z", "b.txt", "A.txt", "a.txt"}));

  // Full lower case by bytes: "İx" lowers to "i̇x", whose second byte sorts after "y".
  auto odd = entries({{"İx", false}, {"iy", false}, {"Éa", false}, {"eb", false}, {"😀", false}});
  sort_entries(odd, "name", false);
  // In UTF-8 the lowered "é" begins with C3 and the emoji with F0, so both sort after the names
  // that begin with an ASCII letter.
  EXPECT_EQ(names(odd), (std::vector<std::string>{"eb", "iy", "İx", "Éa", "😀"}));
}

TEST(Sort, ByTypeSizeAndModified) {
  auto list = entries({{"y.txt", false}, {"a.c", false}, {"Makefile", false}, {".profile", false}, {"x.TXT", false}});
  sort_entries(list, "type", false);
  // The first two have no extension and tie, so their names decide. "a.c" before "x.TXT" shows
  // that the extension's case is ignored, as "TXT" sorts before "c" by bytes.
  EXPECT_EQ(names(list), (std::vector<std::string>{".profile", "Makefile", "a.c", "x.TXT", "y.txt"}));

  std::vector<Entry> sized = {{"big", 30, false, 1}, {"dir", 99, true, 9}, {"small", 10, false, 3}, {"mid", 20, false, 2}};
  sort_entries(sized, "size", true);
  EXPECT_EQ(names(sized), (std::vector<std::string>{"dir", "big", "mid", "small"}));
  // The folder has the largest modified time, so its first place in ascending order can come only
  // from the folders-first rule.
  sort_entries(sized, "modified", false);
  EXPECT_EQ(names(sized), (std::vector<std::string>{"dir", "big", "mid", "small"}));
}

TEST(Listing, SelectionByIndices) {
  const auto list = entries({{"a", false}, {"b", false}, {"c", false}, {"d", false}, {"e", false}});
  // Index 2 is the one usable element: 99 is past the end, -1 is negative, and the last two are
  // not integers.
  EXPECT_EQ(collect_transfer_selection(list, nlohmann::json::parse(R"([2, 99, -1, "x", 2.5])")),
            (std::vector<std::string>{"c"}));
  // A repeated index yields its name twice; the selection is not made unique.
  EXPECT_EQ(collect_transfer_selection(list, nlohmann::json::parse("[0, 0]")), (std::vector<std::string>{"a", "a"}));
  // This is the JSON string "3", not an array, and selects nothing.
  EXPECT_TRUE(collect_transfer_selection(list, nlohmann::json("3")).empty());
}

TEST(Listing, ReadsEntriesAndRefusesNamesThatAreNotNames) {
  const auto read = [](const char* text) { return read_entries(parse_json(text)); };
  // The object form may carry unknown keys such as "x". The array form with three values leaves
  // the modified time at 0.
  const auto list = read(R"({"entries":[{"name":"a","size":1,"directory":false,"modified":7,"x":0},["d",0,true]]})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Entry{"a", 1, false, 7}));
  EXPECT_EQ(list[1], (Entry{"d", 0, true, 0}));

  // The last two names are escaped twice, for C++ and for JSON, and reach the reader as "a\b" and
  // as an "a" and "b" with a NUL byte between them.
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\\\b", "a\\u0000b"}) {
    const std::string text = std::string(R"({"entries":[{"name":")") + name + R"(","size":1,"directory":false}]})";
    EXPECT_EQ(error_message_of([&] { read(text.c_str()); }), "Invalid entry name in listing") << name;
  }
  // In turn: no size, a negative size, an array of five values, no "entries" key, and a reply that
  // is not an object.
  for (const char* bad : {R"({"entries":[{"name":"a","directory":false}]})", R"({"entries":[{"name":"a","size":-1,"directory":false}]})",
                          R"({"entries":[["a",1,false,0,9]]})", R"({"more":true})", R"([])"}) {
    EXPECT_NE(error_message_of([&] { read(bad); }), "") << bad;
  }
}

// The number goes before the last extension only, so "archive.tar.gz" keeps ".gz" alone behind it.
// A leading dot starts no extension, and a folder's name is not split at all.
TEST(Runner, NumberedNamesKeepTheExtension) {
  EXPECT_EQ(numbered_name("report.pdf", false, 2), "report (2).pdf");
  EXPECT_EQ(numbered_name("photos", true, 1), "photos (1)");
  EXPECT_EQ(numbered_name("archive.tar.gz", false, 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_name(".profile", false, 1), ".profile (1)");
  EXPECT_EQ(numbered_name("a.b", true, 3), "a.b (3)");
}

}  // namespace
}  // namespace loomview::file_window
