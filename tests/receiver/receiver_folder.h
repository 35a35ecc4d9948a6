// The working folder of a test program that starts the receiver library itself: a private
// folder as the working and output folder, the log written there, and standard output captured.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "log_capture.h"
#include "temp_dir.h"
#include "utils/log.h"

namespace receivertest {

class ReceiverFolder {
  public:
    ReceiverFolder(const char *prefix, const char *log_uuid) : dir_(prefix) {
        if (!dir_.ok() || chdir(dir_.path().c_str()) != 0) return;
        setenv("KELVANE_OUTPUT_DIR", dir_.path().c_str(), 1);
        capture_ = std::make_unique<testsupport::StdoutCapture>();
        klog_init_with_name_and_path(log_uuid, nullptr, dir_.path().c_str());
    }
    // Logging ends before the capture and the folder go.
    ~ReceiverFolder() {
        if (capture_) klog_finish();
    }
    ReceiverFolder(const ReceiverFolder &) = delete;
    ReceiverFolder &operator=(const ReceiverFolder &) = delete;

    bool ok() const { return capture_ != nullptr; }
    testsupport::StdoutCapture &out() { return *capture_; }

  private:
    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::StdoutCapture> capture_;
};

}  // namespace receivertest
