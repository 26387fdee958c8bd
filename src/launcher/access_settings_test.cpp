/*
 * Checks the settings code against real temporary directories and a real local store. Tests that
 * touch the disk plant store texts or an access-mode file, load or change the settings, and then
 * compare both the typed result and the raw texts left in the store. Looking at both sides shows
 * not only what a run uses but also whether a load wrote something back. The parsing and request
 * rules are pure functions and are tested from tables, without a directory.
 */
#include "launcher/access_settings.h"

#include "store/local_database.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/store_child/store_child_process.h"
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace loomview::launcher {
namespace {

namespace fs = std::filesystem;
using testing::error_chain_of;
using testing::error_message_of;
using testing::TempDir;

// The order is part of the tests, because stored() returns its values in it and they are picked by
// position: 0 is the mode, 1 the IDs, 3 the frame rate, 4 the folder and 5 the port.
const std::vector<std::string> kKeys = {
    "access.mode",         "access.controller_ids",        "access.record_auto_sessions",
    "access.recording_fps", "recording.directory",          "network.listen_port",
    "permissions.disable_keyboard", "permissions.disable_mouse", "permissions.disable_clipboard",
    "permissions.disable_files",    "session.lock_after_disconnect"};

std::vector<std::string> stored(const fs::path& dir) {
  std::vector<std::string> values;
  const auto store = store::new_local_store(dir);
  // The marker keeps a missing key apart from one stored with an empty text, which is a normal
  // value for the IDs and the folder.
  for (const auto& key : kKeys) values.push_back(store::get_setting(store, key).value_or("<absent>"));
  return values;
}

// Goes round save_access_config, so a test can plant texts that the code itself would not write,
// such as "+5" or "Accept_All".
void store_pairs(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& pairs) {
  store::set_settings(store::new_local_store(dir), pairs);
}

void write_access_file(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir / "config");
  testing::write_file(dir / "config" / "access-mode.json", text);
}

std::vector<std::string> ids_of(const AccessConfig& c) {
  std::vector<std::string> out;
  for (const auto& id : c.controller_ids) out.push_back(id.text());
  return out;
}

TEST(AccessSettings, FirstStartStoresTheDefaultsInKeyOrder) {
  TempDir dir;
  const AccessConfig loaded = load_access_config(dir.path());
  EXPECT_EQ(loaded, AccessConfig{});
  // The IDs and the folder are empty texts and not "<absent>", which proves that the first load
  // wrote every key.
  EXPECT_EQ(stored(dir.path()), (std::vector<std::string>{"ask", "", "false", "2", "", "9000", "false", "false",
                                                          "false", "false", "false"}));
  const AccessSettingsView view = access_settings_view(loaded, dir.path());
  // The store holds an empty folder text while the view already shows the fallback under the data
  // directory.
  EXPECT_EQ(view.recording_directory, (dir.path() / "recordings").string());
  EXPECT_EQ(view.access_mode, AccessMode::ask);
  EXPECT_TRUE(view.allow_input && view.allow_clipboard && view.allow_files);
  EXPECT_EQ(view.listen_port, 9000);
  EXPECT_EQ(view.recording_fps, 2);
}

TEST(AccessSettings, StoredValuesFollowTheirReadRules) {
  struct Case {
    std::string fps;
    std::uint8_t want_fps;
    std::string port;
    std::uint16_t want_port;
    std::string flag;
    bool want_flag;
  };
  // Each row tries a frame rate, a port and a flag, independent of each other. "16" fits the type
  // but is no allowed rate, "256" is over the limit of 255, and leading zeros are harmless: "005"
  // is 5, while "007" is 7 and so becomes 2. The twenty nines would not fit in 64 bits and must be
  // rejected without wrapping.
  const Case cases[] = {
      {"3", 2, "0", 9000, "TRUE", false},   {"10", 10, "65535", 65535, "1", false},
      {"+5", 5, "65536", 9000, "yes", false}, {"16", 2, "", 9000, "true", true},
      {"x", 2, "+80", 80, " true", false},  {"007", 2, "0080", 80, "false", false},
      {"005", 5, "-1", 9000, "", false},    {"256", 2, "99999999999999999999", 9000, "True", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The mode has to be present, or the load would take the import path and overwrite the planted
    // texts with defaults.
    store_pairs(dir.path(), {{"access.mode", "accept_all"},
                             {"access.recording_fps", c.fps},
                             {"network.listen_port", c.port},
                             {"access.record_auto_sessions", c.flag},
                             {"permissions.disable_mouse", c.flag},
                             {"session.lock_after_disconnect", c.flag}});
    const AccessConfig got = load_access_config(dir.path());
    SCOPED_TRACE(c.fps + " / " + c.port + " / " + c.flag);
    EXPECT_EQ(got.mode, AccessMode::accept_all);
    EXPECT_EQ(got.recording_fps, c.want_fps);
    EXPECT_EQ(got.listen_port, c.want_port);
    EXPECT_EQ(got.record_auto_sessions, c.want_flag);
    EXPECT_EQ(got.host_policy.disable_mouse, c.want_flag);
    EXPECT_EQ(got.lock_after_session, c.want_flag);
    EXPECT_FALSE(got.host_policy.disable_keyboard);  // absent
    // The text is compared as planted, so "+5" must still be "+5" although it was loaded as 5.
    EXPECT_EQ(stored(dir.path())[3], c.fps);          // a plain load writes nothing back
  }
}

TEST(AccessSettings, StoredModeTexts) {
  {
    TempDir dir;
    // An unknown mode text turns into ask without touching the IDs, and it stays in the store as
    // written, since only accept_listed causes a write.
    store_pairs(dir.path(), {{"access.mode", "Accept_All"}, {"access.controller_ids", "223456789"}});
    const AccessConfig got = load_access_config(dir.path());
    EXPECT_EQ(got.mode, AccessMode::ask);
    EXPECT_EQ(ids_of(got), std::vector<std::string>{"223456789"});
    EXPECT_EQ(stored(dir.path())[0], "Accept_All");
  }
  {
    TempDir dir;
    // The IDs are out of order and one has dashes, so the rewritten list shows that the canonical
    // form was saved. The port differs from the default to show that the write came after the
    // other keys were read.
    store_pairs(dir.path(), {{"access.mode", "accept_listed"},
                             {"access.controller_ids", "323456789\n123-456-789"},
                             {"network.listen_port", "5900"}});
    const AccessConfig got = load_access_config(dir.path());
    EXPECT_EQ(got.mode, AccessMode::ask);
    const auto values = stored(dir.path());
    EXPECT_EQ(values[0], "ask");
    EXPECT_EQ(values[1], "123456789\n323456789");
    EXPECT_EQ(values[5], "5900");
  }
  {
    // One 27-character ID in the stored list: ask with no IDs, the other keys still load.
    TempDir dir;
    const std::string long_id = store::generate_device_id().text();
    store_pairs(dir.path(), {{"access.mode", "accept_all"},
                             {"access.controller_ids", "123456789\n" + long_id},
                             {"access.recording_fps", "10"}});
    const AccessConfig got = load_access_config(dir.path());
    EXPECT_EQ(got.mode, AccessMode::ask);
    EXPECT_TRUE(got.controller_ids.empty());
    EXPECT_EQ(got.recording_fps, 10);
    // The fallback to ask applies to the loaded record only.
    EXPECT_EQ(stored(dir.path())[1], "123456789\n" + long_id);  // the stored texts stay
  }
}

TEST(AccessSettings, ControllerIdRules) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
    // The messages of the error and its causes, joined with ": ". Empty means that the text must
    // parse.
    std::string error;  // chain
  };
  const std::string long_id = store::generate_device_id().text();
  // "123 456 789" fails because spaces separate, leaving three short pieces, and "023456789"
  // because of its leading zero. Both carry the parser's message as a cause. The long ID is valid
  // in itself, so its error stands alone.
  const Case cases[] = {
      {"", {}, ""},
      {" \n\t ,;", {}, ""},
      {"923456789\n123-456-789", {"123456789", "923456789"}, ""},
      {"123456789,223456789;123456789", {"123456789", "223456789"}, ""},
      {"223456789\xE3\x80\x80" "123456789", {"123456789", "223456789"}, ""},  // U+3000 separates
      {"123 456 789", {}, "Invalid Controller ID: Device ID must contain 26 identity characters and a check character"},
      {"023456789", {}, "Invalid Controller ID: Device ID must contain 26 identity characters and a check character"},
      {"123456789," + long_id, {}, "Controller IDs must contain nine digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      std::vector<std::string> got;
      for (const auto& id : parse_controller_ids(c.text)) got.push_back(id.text());
      EXPECT_EQ(got, c.ids);
    } else {
      EXPECT_EQ(error_chain_of([&] { parse_controller_ids(c.text); }), c.error);
    }
  }
  // The mode text is compared with its case.
  EXPECT_EQ(parse_access_mode_and_ids("accept_all", "").mode, AccessMode::accept_all);
  EXPECT_EQ(parse_access_mode_and_ids("ACCEPT_ALL", "").mode, AccessMode::ask);
}

TEST(AccessSettings, AccessRequestStepsAndKeepRules) {
  // The values differ from the defaults 2 and 9000 and from a false flag, so a field that was
  // reset instead of kept would show.
  AccessConfig current;
  current.recording_fps = 10;
  current.listen_port = 5900;
  current.host_policy.disable_clipboard = true;
  current.host_policy.view_only = true;
  current.lock_after_session = true;

  // Sets none of the optional values, so only the mode and the IDs may change.
  AccessRequest keep;
  keep.mode = "accept_all";
  keep.ids = "223456789\n123456789";
  const AccessConfig kept = apply_access_request(current, keep);
  EXPECT_EQ(kept.mode, AccessMode::accept_all);
  EXPECT_EQ(ids_of(kept), (std::vector<std::string>{"123456789", "223456789"}));
  EXPECT_EQ(kept.recording_fps, 10);
  EXPECT_EQ(kept.listen_port, 5900);
  EXPECT_TRUE(kept.host_policy.disable_clipboard);
  // No request can carry view_only, so it has to come through from the current settings.
  EXPECT_TRUE(kept.host_policy.view_only);
  EXPECT_TRUE(kept.lock_after_session);
  AccessRequest zeros = keep;
  zeros.fps = 0;
  zeros.port = 0;
  // A zero frame rate or port must give the same record as an absent one.
  EXPECT_EQ(apply_access_request(current, zeros), kept);

  AccessRequest no_input = keep;
  no_input.allow_input = false;
  no_input.fps = 15;
  no_input.port = 6000;
  const AccessConfig blocked = apply_access_request(current, no_input);
  EXPECT_TRUE(blocked.host_policy.disable_keyboard && blocked.host_policy.disable_mouse);
  EXPECT_FALSE(access_settings_view(blocked, "/data").allow_input);
  EXPECT_EQ(blocked.recording_fps, 15);
  EXPECT_EQ(blocked.listen_port, 6000);
  // With the mouse enabled again the keyboard flag alone still holds allow_input at false; it
  // turns true only when both are cleared.
  AccessConfig half = blocked;
  half.host_policy.disable_mouse = false;
  EXPECT_FALSE(access_settings_view(half, "/data").allow_input);
  half.host_policy.disable_keyboard = false;
  EXPECT_TRUE(access_settings_view(half, "/data").allow_input);

  struct Bad {
    std::string ids;
    std::optional<std::uint8_t> fps;
    std::string error;
  };
  // Each row has a single fault, so the message shows which step refused it. Rate 5 is allowed,
  // which leaves the ID as the only reason in the first row.
  const Bad bad[] = {{"12345678x", 5, "Invalid Controller ID"},
                     {"123456789", 3, "Choose a valid frame rate"},
                     {"123456789", 255, "Choose a valid frame rate"}};
  for (const auto& b : bad) {
    AccessRequest r = keep;
    r.ids = b.ids;
    r.fps = b.fps;
    // Compares the outermost message only; the ID error also has the parser's message as its
    // cause.
    EXPECT_EQ(error_message_of([&] { apply_access_request(current, r); }), b.error);
  }
  // Called directly because a zero port in an AccessRequest means keep the current one and would
  // not reach this check.
  EXPECT_EQ(error_message_of([] { apply_network_options(AccessConfig{}, 0, true, true, true, false); }),
            "Connection port must be between 1 and 65535");
}

TEST(AccessSettings, ActionsSaveBeforeTheyReplace) {
  TempDir dir;
  AccessConfig record = load_access_config(dir.path());
  AccessRequest request;
  request.mode = "accept_all";
  request.ids = "123-456-789";
  request.fps = 5;
  const AccessSettingsView view = change_access_settings(record, request, dir.path());
  // The view shows the ID with dashes, while the record and the store hold the nine digits alone.
  EXPECT_EQ(view.access_ids, std::vector<std::string>{"123-456-789"});
  EXPECT_EQ(view.access_mode, AccessMode::accept_all);
  EXPECT_EQ(stored(dir.path())[0], "accept_all");
  // A fresh load must equal the record in memory, so nothing was lost or altered on the way
  // through the store.
  EXPECT_EQ(load_access_config(dir.path()), record);

  // fps 3: nothing changes anywhere.
  const AccessConfig before = record;
  // The raw texts are kept to compare with after each of the two failures below.
  const auto values = stored(dir.path());
  AccessRequest bad = request;
  bad.fps = 3;
  EXPECT_EQ(error_message_of([&] { change_access_settings(record, bad, dir.path()); }), "Choose a valid frame rate");
  EXPECT_EQ(record, before);
  EXPECT_EQ(stored(dir.path()), values);

  // A save that cannot get the write lock: the record, the view and the store keep the old values.
  {
    testing::StoreChild holder({dir.path().string(), "hold-write", "6000"});
    // Waiting for this line makes sure that the other process already holds the lock; otherwise
    // the change could get in first and succeed.
    ASSERT_EQ(holder.read_line(), "holding");
    // Differs from the record in both mode and IDs, so a replacement made before the failed save
    // would be noticed.
    AccessRequest ask = request;
    ask.mode = "ask";
    ask.ids = "";
    const std::string chain = error_chain_of([&] { change_access_settings(record, ask, dir.path()); });
    // rfind from position 0 tests for a prefix. The rest of the chain is the store's own message
    // and is left open.
    EXPECT_EQ(chain.rfind("Cannot save access mode: ", 0), 0u) << chain;
    EXPECT_EQ(record, before);
    EXPECT_EQ(access_settings_view(record, dir.path()), view);
    // The child has to end before the store is compared below, so that its lock is gone.
    EXPECT_EQ(holder.wait().status, 0);
  }
  EXPECT_EQ(stored(dir.path()), values);
}

TEST(AccessSettings, RecordingFolder) {
  TempDir dir;
  AccessConfig record = load_access_config(dir.path());
  EXPECT_EQ(effective_recording_directory(record, dir.path()), dir.path() / "recordings");
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  testing::write_file(dir.path() / "file", "x");
  // The target does not exist, so the link itself is there but leads to no folder.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  struct Case {
    fs::path folder;
    std::string error;
  };
  // The first two are refused for the missing leading slash, before the disk is consulted. The
  // others are absolute and fail because no directory is found there.
  const Case cases[] = {
      {"recordings", "Choose an absolute recording folder"},
      {"./real", "Choose an absolute recording folder"},
      {dir.path() / "missing", "The recording folder is unavailable"},
      {dir.path() / "file", "The recording folder is unavailable"},
      {dir.path() / "dangling", "The recording folder is unavailable"},
  };
  for (const auto& c : cases) {
    // Works on a copy so that each case starts from the same record and the check after the error
    // can show that nothing was changed.
    AccessConfig copy = record;
    EXPECT_EQ(error_message_of([&] { set_recording_directory(copy, c.folder); }), c.error) << c.folder;
    EXPECT_EQ(copy, record);
  }
  const AccessSettingsView view = change_recording_folder(record, dir.path() / "link", dir.path());
  // The link is followed for the check only: the path is kept as given, not as its target "real".
  EXPECT_EQ(record.recording_directory, (dir.path() / "link").string());
  EXPECT_EQ(view.recording_directory, (dir.path() / "link").string());
  EXPECT_EQ(stored(dir.path())[4], (dir.path() / "link").string());

  // The byte 0xFF cannot occur in UTF-8. The folder itself exists and passes the check, and the
  // saved text has the three bytes of U+FFFD in place of that byte.
  const fs::path odd = dir.path() / "caf\xff";
  fs::create_directories(odd);
  set_recording_directory(record, odd);
  EXPECT_EQ(record.recording_directory, (dir.path() / "caf\xEF\xBF\xBD").string());
}

TEST(AccessSettings, AccessFileIsImportedOnce) {
  TempDir dir;
  // Combines three allowances of the file: accept_listed becomes ask, an ID may have dashes, and
  // an unknown key is skipped along with its nested value.
  const std::string text = R"({"mode":"accept_listed","controllerIds":["123-456-789"],"extra":{"x":[1]}})";
  write_access_file(dir.path(), text);
  AccessConfig want;
  want.controller_ids = parse_controller_ids("123456789");
  EXPECT_EQ(load_access_config(dir.path()), want);
  EXPECT_EQ(stored(dir.path())[0], "ask");
  EXPECT_EQ(stored(dir.path())[1], "123456789");
  // From now on the store holds the mode and the file is neither read nor touched.
  write_access_file(dir.path(), R"({"mode":"accept_all","controllerIds":[]})");
  // The new file would give accept_all and no IDs, so equality with the first result proves that
  // it was not used.
  EXPECT_EQ(load_access_config(dir.path()), want);
  EXPECT_EQ(testing::read_file(dir.path() / "config" / "access-mode.json"), R"({"mode":"accept_all","controllerIds":[]})");
}

TEST(AccessSettings, AccessFileContents) {
  const std::string long_id = store::generate_device_id().text();
  struct Case {
    std::string name;
    std::string text;
    AccessConfig want;
  };
  // The expected outcome of the first row, whose list is unsorted and names 123456789 twice, once
  // with dashes.
  AccessConfig full;
  full.mode = AccessMode::accept_all;
  full.controller_ids = parse_controller_ids("123456789,223456789");
  full.record_auto_sessions = true;
  full.recording_fps = 2;  // 7 meets the frame-rate table
  full.recording_directory = "/srv/rec";
  full.listen_port = 9000;  // 0 meets the port rule
  full.host_policy.view_only = true;
  full.host_policy.disable_files = true;
  full.lock_after_session = true;
  // Only the frame rate differs from the defaults: the long ID costs the mode and the list, but
  // the other imported values remain.
  AccessConfig listed_long;
  listed_long.recording_fps = 10;
  // Apart from the ID rule, a file counts as a whole. An error anywhere gives plain defaults even
  // if "accept_all" was read before it, which is why most of the failing rows start with that
  // mode.
  const Case cases[] = {
      {"full, duplicates and order",
       R"({"mode":"accept_all","controllerIds":["223456789","123-456-789","123456789"],"recordAutoSessions":true,)"
       R"("recordingFps":7,"recordingDirectory":"/srv/rec","listenPort":0,)"
       R"("hostPolicy":{"view_only":true,"disable_files":true,"later":1},"lockAfterSession":true})",
       full},
      {"27-character ID: ask with none", R"({"mode":"accept_all","controllerIds":[")" + long_id + R"("],"recordingFps":10})",
       listed_long},
      {"no controllerIds", R"({"mode":"accept_all"})", AccessConfig{}},
      {"refused ID", R"({"mode":"accept_all","controllerIds":["12"]})", AccessConfig{}},
      {"repeated key", R"({"mode":"accept_all","mode":"ask","controllerIds":[]})", AccessConfig{}},
      {"unknown mode", R"({"mode":"accept_some","controllerIds":[]})", AccessConfig{}},
      {"policy not boolean", R"({"mode":"accept_all","controllerIds":[],"hostPolicy":{"view_only":1}})", AccessConfig{}},
      {"port too large", R"({"mode":"accept_all","controllerIds":[],"listenPort":65536})", AccessConfig{}},
      {"something after", R"({"mode":"accept_all","controllerIds":[]} x)", AccessConfig{}},
      {"not UTF-8", "{\"mode\":\"accept_all\",\"controllerIds\":[],\"recordingDirectory\":\"\xff\"}", AccessConfig{}},
      {"white space around", " \n{\"mode\":\"accept_all\",\"controllerIds\":[]}\n ",
       [] {
         AccessConfig c;
         c.mode = AccessMode::accept_all;
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_access_file(dir.path(), c.text);
    const AccessConfig got = load_access_config(dir.path());
    EXPECT_EQ(got, c.want);
    // What the run uses is what every later start reads back.
    AccessConfig again = load_access_config(dir.path());
    again.host_policy.view_only = got.host_policy.view_only;  // has no settings key
    EXPECT_EQ(again, got);
  }
}

TEST(AccessSettings, AccessFileThatIsTooLargeOrNotAFileGivesDefaults) {
  const std::string body = R"({"mode":"accept_all","controllerIds":[]})";
  AccessConfig all;
  // accept_all is not a default, so getting it proves that the file was read.
  all.mode = AccessMode::accept_all;
  {
    TempDir dir;
    // Spaces after the value are valid JSON, so this pads the file to exactly the limit of 65,536
    // bytes without changing its meaning.
    write_access_file(dir.path(), body + std::string(kAccessFileMax - body.size(), ' '));
    EXPECT_EQ(load_access_config(dir.path()), all);
  }
  {
    TempDir dir;
    // One byte more with the same valid content, so the size is the only possible reason for the
    // defaults.
    write_access_file(dir.path(), body + std::string(kAccessFileMax + 1 - body.size(), ' '));
    EXPECT_EQ(load_access_config(dir.path()), AccessConfig{});
    EXPECT_EQ(stored(dir.path())[0], "ask");
  }
  {
    TempDir dir;
    fs::create_directories(dir.path() / "config");
    // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "config" / "access-mode.json").c_str(), 0600), 0);
    EXPECT_EQ(load_access_config(dir.path()), AccessConfig{});
  }
  {
    TempDir dir;
    // Makes a directory under the name of the file, which must count as unreadable rather than end
    // the load with an error.
    fs::create_directories(dir.path() / "config" / "access-mode.json");
    EXPECT_EQ(load_access_config(dir.path()), AccessConfig{});
  }
}

}  // namespace
}  // namespace loomview::launcher
