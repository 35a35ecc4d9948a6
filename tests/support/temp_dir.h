// Private folders for tests: made under the temporary directory (TMPDIR) and removed with all
// they hold when the object ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "kelvane-test") {
        const std::string tmpl =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Makes a folder the working directory while it lives (for files a program keeps there, such as
// its device identity), then goes back to the one before.
class WorkingDir {
  public:
    explicit WorkingDir(const std::string &dir) {
        std::error_code ec;
        previous_ = std::filesystem::current_path(ec);
        ok_ = !ec && chdir(dir.c_str()) == 0;
    }
    ~WorkingDir() {
        if (ok_) {
            std::error_code ec;
            std::filesystem::current_path(previous_, ec);
        }
    }
    WorkingDir(const WorkingDir &) = delete;
    WorkingDir &operator=(const WorkingDir &) = delete;
    bool ok() const { return ok_; }

  private:
    std::filesystem::path previous_;
    bool ok_ = false;
};

}  // namespace testsupport
