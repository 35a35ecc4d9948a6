/*
 * Tests the plug-in loader that takes a comma-separated list of file names in a directory, checks
 * each candidate's exports and test function, and keeps the first one that passes. Test modules
 * come from KELVANE_TEST_MODULES and built plug-ins from KELVANE_MODULES, each with a relative
 * default. The fixture zeroes a Module_depr_t before each test, unloads it afterwards, and marks
 * the shared test log so that each test reads only the lines it wrote. The test modules report
 * facts about themselves through the capture table's get_param, which param reads. Further checks
 * list the dynamic symbols plug-ins define and follow the shared time base into a plug-in's
 * frames.
 */
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dynamic_symbols.h"
#include "module_depr.h"
#include "test_log.h"
#include "utils/time.h"

namespace fs = std::filesystem;

namespace {

// The environment variable wins; otherwise a path relative to the working directory.
std::string test_module_dir() {
    const char *dir = std::getenv("KELVANE_TEST_MODULES");
    return dir != nullptr ? dir : "test-modules";
}

std::string module_dir() {
    const char *dir = std::getenv("KELVANE_MODULES");
    return dir != nullptr ? dir : "modules";
}

// Reads a value through the loaded table taken as the video-capture API, passing a null record;
// answers empty when nothing is loaded or the value is null.
std::string param(Module_depr_t *m, const char *key) {
    auto *api = static_cast<video_capture_api_t *>(module_depr_funcs(m));
    if (api == nullptr) return "";
    const char *v = api->get_param(nullptr, key);
    return v != nullptr ? v : "";
}

class ModuleLoader : public ::testing::Test {
  protected:
    // log_mark_ keeps the log's length now, so new_log holds only this test's lines; the record is
    // zeroed so that no test sees another's module.
    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        log_mark_ = TestLog::get().contents().size();
        std::memset(&m_, 0, sizeof(m_));
    }
    // Cleanup runs even when nothing was loaded; EmptyRecord shows it then answers 1.
    void TearDown() override { module_depr_cleanup(&m_); }
    // Log lines written since the test started.
    std::string new_log() const { return TestLog::get().contents().substr(log_mark_); }

    Module_depr_t m_;
    size_t log_mark_ = 0;
};

// A zeroed record has no table or name, cleanup answers 1, and a null directory or a null list is
// refused with 1 and nothing loaded.
TEST_F(ModuleLoader, EmptyRecord) {
    EXPECT_EQ(module_depr_funcs(&m_), nullptr);
    EXPECT_EQ(module_depr_cleanup(&m_), 1);
    EXPECT_EQ(module_depr_get_name(&m_), nullptr);
    EXPECT_EQ(module_depr_load_from_string(&m_, nullptr, "libtm_good_a.so"), 1);
    EXPECT_EQ(module_depr_load_from_string(&m_, test_module_dir().c_str(), nullptr), 1);
    EXPECT_EQ(m_.loaded, 0);
}

struct ListCase {
    const char *list;
    int result;
    const char *loaded;        // entry that must win, null when none
    const char *log_expected;  // a line the failing entries leave, or null
    const char *log_absent;    // a line that must not appear, or null
};

void PrintTo(const ListCase &c, std::ostream *os) {
    *os << '"' << c.list << '"';
}

class ModuleLists : public ModuleLoader, public ::testing::WithParamInterface<ListCase> {};

// On success the winner's name, its path as directory plus "/" plus name, its kind and its version
// 1.0 are checked; on failure the record must stay empty. The log is then searched for the line a
// failing entry must leave and for one that must not appear.
TEST_P(ModuleLists, FirstModuleThatPassesItsTestWins) {
    const ListCase &c = GetParam();
    const std::string dir = test_module_dir();
    EXPECT_EQ(module_depr_load_from_string(&m_, dir.c_str(), c.list), c.result);
    if (c.loaded != nullptr) {
        ASSERT_EQ(m_.loaded, 1);
        EXPECT_STREQ(module_depr_get_name(&m_), c.loaded);
        EXPECT_EQ(std::string(module_depr_get_path(&m_)), dir + "/" + c.loaded);
        EXPECT_EQ(m_.mod_attrib.type, MODULE_TYPE_VIDEO_CAPTURE);
        EXPECT_EQ(m_.mod_attrib.major, 1);
        EXPECT_EQ(m_.mod_attrib.minor, 0);
        // module_test ran once, before module_load, on a record not yet filled.
        EXPECT_EQ(param(&m_, "calls"), "1 1");
    } else {
        EXPECT_EQ(m_.loaded, 0);
        EXPECT_EQ(module_depr_get_name(&m_), nullptr);
        EXPECT_EQ(module_depr_get_path(&m_), nullptr);
        EXPECT_EQ(module_depr_funcs(&m_), nullptr);
    }
    const std::string log = new_log();
    if (c.log_expected != nullptr) {
        EXPECT_NE(log.find(c.log_expected), std::string::npos) << log;
    }
    if (c.log_absent != nullptr) {
        EXPECT_EQ(log.find(c.log_absent), std::string::npos) << log;
    }
}

// For "libtm_reject.so,libtm_good_b.so" the first module fails its test, so its module_load never
// runs, and good_b wins with 0. Spaces after a comma are skipped, a leading space on the first
// entry is not, and an empty list answers 1.
INSTANTIATE_TEST_SUITE_P(
    Lists, ModuleLists,
    ::testing::Values(
        ListCase{"libtm_missing.so,libtm_good_b.so", 0, "libtm_good_b.so",
                 "[MOD] Failed to load module [module: libtm_missing.so]", nullptr},
        ListCase{"libtm_reject.so,libtm_good_b.so", 0, "libtm_good_b.so",
                 "[MOD] Module failed to pass test. Aborting.", "tm_reject module_load called"},
        ListCase{"libtm_no_unload.so, libtm_good_a.so", 0, "libtm_good_a.so",
                 "[MOD] Failed to export function [function: module_unload]",
                 "tm_no_unload module_load called"},
        ListCase{"libtm_no_entry.so,   libtm_good_b.so", 0, "libtm_good_b.so",
                 "[MOD] Failed to export function [function: module_load]", nullptr},
        ListCase{"libtm_good_a.so,libtm_good_b.so", 0, "libtm_good_a.so", nullptr, nullptr},
        ListCase{"libtm_good_b.so,libtm_good_a.so", 0, "libtm_good_b.so", nullptr, nullptr},
        // A leading space on the first entry belongs to its file name.
        ListCase{" libtm_good_a.so", 1, nullptr,
                 "[MOD] Failed to load module [module:  libtm_good_a", nullptr},
        ListCase{"libtm_reject.so,libtm_missing.so,libtm_no_unload.so", 1, nullptr,
                 "[MOD] Module failed to pass test. Aborting.", nullptr},
        ListCase{"", 1, nullptr, nullptr, nullptr}));

// The plug-ins built from modules/common share their entry points: each passes its test, loads
// as version 1.0 with its table, exports nothing else, and logs its unload at its own level
// (info for the receiver's output plug-ins; debug for the Opus ones, which the files do not keep).
struct PluginCase {
    // unload_in_file says whether the unload line must reach the test log.
    const char *file;
    bool unload_in_file;
};

void PrintTo(const PluginCase &c, std::ostream *os) {
    *os << c.file;
}

class SharedEntryPoints : public ModuleLoader, public ::testing::WithParamInterface<PluginCase> {};

TEST_P(SharedEntryPoints, LoadAndUnload) {
    const PluginCase &c = GetParam();
    const std::string path = module_dir() + "/" + c.file;
    std::string error;
    // The file must define exactly the three entry points before the loader is tried.
    EXPECT_EQ(testsupport::defined_dynamic_symbols(path, &error),
              (std::set<std::string>{"module_load", "module_test", "module_unload"}))
        << error;

    // Load must set the kind to 0, not leave the 9 seeded here.
    m_.mod_attrib.type = 9;  // a kind left by an earlier module is overwritten
    ASSERT_EQ(module_depr_load_from_string(&m_, module_dir().c_str(), c.file), 0);
    EXPECT_EQ(m_.mod_attrib.type, 0);
    EXPECT_EQ(m_.mod_attrib.major, 1);
    EXPECT_EQ(m_.mod_attrib.minor, 0);
    EXPECT_NE(module_depr_funcs(&m_), nullptr);
    EXPECT_EQ(module_depr_cleanup(&m_), 0);
    EXPECT_EQ(new_log().find("[MOD] Module unloaded!") != std::string::npos, c.unload_in_file)
        << new_log();
}

INSTANTIATE_TEST_SUITE_P(Plugins, SharedEntryPoints,
                         ::testing::Values(PluginCase{"libauddec_opus.so", false},
                                           PluginCase{"libaudenc_opus.so", false},
                                           PluginCase{"libauddec_dummy.so", true},
                                           PluginCase{"libviddec_dummy.so", true},
                                           PluginCase{"libaudplay_write_file.so", true},
                                           PluginCase{"libviddisp_write_file.so", true}));

// Every plug-in the build made, whatever it is built from, shows the loader only its entry points.
TEST(PluginExports, EveryPluginShowsOnlyItsEntryPoints) {
    size_t seen = 0;
    // Only files ending in .so count; the floor of six keeps an empty or wrong directory from
    // passing with no checks at all.
    for (const auto &entry : fs::directory_iterator(module_dir())) {
        if (entry.path().extension() != ".so") continue;
        ++seen;
        std::string error;
        EXPECT_EQ(testsupport::defined_dynamic_symbols(entry.path().string(), &error),
                  (std::set<std::string>{"module_load", "module_test", "module_unload"}))
            << entry.path() << ' ' << error;
    }
    EXPECT_GE(seen, 6u) << "plug-ins in " << module_dir();
}

TEST_F(ModuleLoader, FailureLogsLoaderErrorAndSkipsBadFiles) {
    // A private directory named by the process id holds a file that is not a shared object and a
    // good module after it.
    const fs::path dir = fs::temp_directory_path() / ("kelvane-mods-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "libtm_garbage.so") << "not a shared object\n";
    fs::copy_file(fs::path(test_module_dir()) / "libtm_good_b.so", dir / "libtm_good_b.so",
                  fs::copy_options::overwrite_existing);

    EXPECT_EQ(module_depr_load_from_string(&m_, dir.c_str(), "libtm_garbage.so,libtm_good_b.so"),
              0);
    EXPECT_EQ(param(&m_, "id"), "b");
    const std::string log = new_log();
    // The failed entry must be logged with its full path and an error code, and the loader's own
    // error text on a separate line, before the list goes on to good_b.
    EXPECT_NE(log.find("[MOD] Failed to load module [module: libtm_garbage.so] [path: " +
                       (dir / "libtm_garbage.so").string() + "][error_code: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[MOD] [loader_error: "), std::string::npos) << log;
    EXPECT_EQ(module_depr_cleanup(&m_), 0);
    fs::remove_all(dir);
}

TEST_F(ModuleLoader, OverlongPathIsRefusedNotCut) {
    // Padded so that the path cut to 1023 characters would name libtm_good_a.so.
    std::string dir = test_module_dir();
    const std::string file = "libtm_good_a.so";
    // The padding needs room; a directory path over the limit leaves none.
    if (dir.size() + 1 + file.size() > 1000) GTEST_SKIP() << "module directory path too long";
    size_t need = 1023 - (dir.size() + 1 + file.size());
    if (need % 2 == 1) {
        dir += "/";
        need--;
    }
    for (; need > 0; need -= 2)
        dir += "/.";
    ASSERT_EQ(dir.size() + 1 + file.size(), 1023u);
    // At exactly 1023 characters the path still loads, so the next refusal comes from length
    // alone.
    ASSERT_EQ(module_depr_load_from_string(&m_, dir.c_str(), file.c_str()), 0);
    ASSERT_EQ(module_depr_cleanup(&m_), 0);

    const std::string entry = file + "-not-this-one";
    // The longer entry must be refused with ENAMETOOLONG and answer 1, not cut to 1023 characters
    // and loaded as libtm_good_a.so.
    EXPECT_EQ(module_depr_load_from_string(&m_, dir.c_str(), entry.c_str()), 1);
    EXPECT_EQ(m_.loaded, 0);
    EXPECT_NE(new_log().find("[error_code: " + std::to_string(ENAMETOOLONG) + "]"),
              std::string::npos);
}

TEST_F(ModuleLoader, UnloadAndFreshLoad) {
    const std::string dir = test_module_dir();
    ASSERT_EQ(module_depr_load_from_string(&m_, dir.c_str(), "libtm_good_a.so"), 0);
    EXPECT_EQ(module_depr_cleanup(&m_), 0);
    EXPECT_EQ(m_.loaded, 0);
    EXPECT_EQ(m_.lib, nullptr);
    EXPECT_EQ(module_depr_get_name(&m_), nullptr);
    EXPECT_EQ(module_depr_get_path(&m_), nullptr);
    EXPECT_EQ(module_depr_funcs(&m_), nullptr);
    // After an unload every field is cleared, so a second cleanup answers 1 as on a fresh record.
    EXPECT_EQ(module_depr_cleanup(&m_), 1);
    EXPECT_NE(new_log().find("[MOD] Module unloaded!"), std::string::npos);

    ASSERT_EQ(module_depr_load_from_string(&m_, dir.c_str(), "libtm_good_b.so,libtm_good_a.so"), 0);
    EXPECT_EQ(param(&m_, "id"), "b");
    EXPECT_EQ(module_depr_cleanup(&m_), 0);
    // module_depr_init loads one file directly by path under the name given; TearDown unloads it.
    ASSERT_EQ(module_depr_init(&m_, "again", (dir + "/libtm_good_a.so").c_str()), 0);
    EXPECT_EQ(param(&m_, "id"), "a");
    EXPECT_STREQ(module_depr_get_name(&m_), "again");
}

// The plug-in and its host share one utilities library: one time base, one logging set-up and
// one ring allocator.
TEST_F(ModuleLoader, PluginSharesTheUtilitiesLibrary) {
    ASSERT_EQ(module_depr_load_from_string(&m_, test_module_dir().c_str(), "libtm_good_a.so"), 0);
    char host_fn[64];
    // The host's address of get_timestamp, printed with %p as the module prints it; equal text
    // means both call the same function.
    std::snprintf(host_fn, sizeof(host_fn), "%p", reinterpret_cast<void *>(&get_timestamp));
    EXPECT_EQ(param(&m_, "get_timestamp"), host_fn);
    EXPECT_EQ(param(&m_, "logger"), "1");

    auto *api = static_cast<video_capture_api_t *>(module_depr_funcs(&m_));
    VideoCapture_depr_t rec;
    std::memset(&rec, 0, sizeof(rec));
    // One get stores one frame of 8 * 4 * 4 = 128 bytes in the ring, first byte 0x5a, with a time
    // stamp between the host's readings before and after.
    ASSERT_EQ(api->init(&rec), 0);
    const uint32_t before = get_timestamp();
    ASSERT_EQ(api->get(&rec), 0);
    const uint32_t after = get_timestamp();
    ASSERT_EQ(cb_get_occupancy(&rec.raw_frame.cb), 1);
    uint8_t buf[8 * 4 * 4];
    uint32_t len = 0, ts = 0;
    cb_read(&rec.raw_frame.cb, buf, &len, &ts);
    EXPECT_EQ(len, sizeof(buf));
    EXPECT_EQ(buf[0], 0x5a);
    EXPECT_LE(before, ts);
    EXPECT_LE(ts, after);
    // Cleanup must clear the frame's data pointer.
    EXPECT_EQ(api->cleanup(&rec), 0);
    EXPECT_EQ(rec.raw_frame.data, nullptr);
}

// Reads nm's defined dynamic symbols, keeping the third field of each line; nm must exit with 0.
// libtm_no_unload.so must define only module_load and module_test, and libtm_no_entry.so none of
// the entry points, so its expected set stays empty.
TEST(ModuleExports, OnlyTheThreeEntryPoints) {
    for (const char *name : {"libtm_good_a.so", "libtm_no_unload.so", "libtm_no_entry.so"}) {
        const std::string cmd =
            "nm -D --defined-only '" + test_module_dir() + "/" + name + "' 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::set<std::string> symbols;
        char line[512];
        while (std::fgets(line, sizeof(line), p) != nullptr) {
            char addr[64], kind[8], sym[256];
            if (std::sscanf(line, "%63s %7s %255s", addr, kind, sym) == 3) symbols.insert(sym);
        }
        ASSERT_EQ(pclose(p), 0) << name;
        std::set<std::string> expected;
        if (std::strcmp(name, "libtm_good_a.so") == 0) {
            expected = {"module_load", "module_test", "module_unload"};
        } else if (std::strcmp(name, "libtm_no_unload.so") == 0) {
            expected = {"module_load", "module_test"};
        }
        EXPECT_EQ(symbols, expected) << name;
    }
}

}  // namespace
