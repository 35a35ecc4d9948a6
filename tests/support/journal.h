// A list of events that threads under test add to and the test reads back in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class Journal {
  public:
    void add(const std::string &e) {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back(e);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        events_.clear();
    }

  private:
    std::mutex mu_;  // guards events_
    std::vector<std::string> events_;
};

}  // namespace testsupport
