// A fresh data folder and a fixed clock for the history tests.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "backends/live_set.h"
#include "core/data_folder.h"
#include "monitor/alert_notifier.h"
#include "monitor/history_store.h"
#include "monitor/line_check.h"
#include "monitor/thresholds.h"

namespace tess::monitor::testing {

inline double NOW = 1734258900.0;
inline double fixed_now() {
  return NOW;
}

class HistoryWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tess-history-XXXXXX";
    dir_ = mkdtemp(tmpl);
    core::set_data_dir(dir_);
    // The logger's pass reads current_client(): always the demo backend here, never live gear.
    backends::set_demo(true);
    backends::start_demo_backend();
    NOW = 1734258900.0;
    reset_history_for_tests();
    set_history_clock_for_tests(fixed_now);
    reset_notifier_for_tests();
    set_alert_sink_for_tests([](const std::string&, const std::string&) {});
    reset_linecheck_for_tests();
    reset_thresholds_for_tests();
  }
  void TearDown() override {
    reset_history_for_tests();
    reset_notifier_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Straight into the table, as a logger pass would have written it.
  static void put(SQLite::Database& db, double ts, const std::string& key, const std::string& name, int online,
                  const std::string& flags, int rf = 50) {
    SQLite::Statement st(db, "INSERT INTO samples VALUES (?,?,?,?,?,?,?,?,?)");
    st.bind(1, ts);
    st.bind(2, key);
    st.bind(3, name);
    st.bind(4, rf);
    st.bind(5, "N/A");
    st.bind(6, 40);
    st.bind(7, "4");
    st.bind(8, online);
    st.bind(9, flags);
    st.exec();
  }
  int corrupt_files() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind("history.corrupt-", 0) == 0) ++n;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace tess::monitor::testing
