// The real binary killed with SIGKILL at random moments of opening a show, starting a new
// show (with its forced autosave) and saving: the next start must hold the show from before
// or the show asked for, never parts of both. The file dialog is a stand-in "zenity" first
// on PATH that answers with the path written in a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "http/crypto.h"
#include "show/test_jpeg.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int CARDS = 64;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string key(int i) {
  return "10.0.1." + std::to_string(i / 4) + ":" + std::to_string(i % 4 + 1);
}
std::string safe(int i) {
  return "10_0_1_" + std::to_string(i / 4) + "_" + std::to_string(i % 4 + 1);
}

// A show whose every label, photo, scene and chat message carries its tag. The photos are
// padded so that writing them takes long enough for the kills to land inside the change.
Json tagged_show(const std::string& tag) {
  Json labels = Json::object(), photos = Json::object(), blobs = Json::object(), scenes = Json::array();
  for (int i = 0; i < CARDS; ++i) {
    labels[key(i)] = tag + "-" + std::to_string(i);
    const std::string bytes = show::testing::jpeg(64, 64, {"who:" + tag, std::string(30000 + i, 'p')});
    const std::string ref = http::hex(http::sha1(bytes));
    photos[safe(i)] = ref;
    blobs[ref] = http::base64(bytes);
  }
  for (int s = 1; s <= 3; ++s)
    scenes.push_back(Json{
        {"name", tag + " scene " + std::to_string(s)}, {"meta", {{"labels", labels}, {"n", s}}}, {"photos", photos}});
  Json chat = Json::array({Json{{"id", 1}, {"ts", 1.0}, {"from", "Stage"}, {"host", true}, {"text", tag + " chat"}}});
  return Json{{"tsq", 1},         {"app", "Tessarine"}, {"labels", labels},
              {"photos", photos}, {"chat", chat},       {"scenes", scenes},
              {"blobs", blobs},   {"format", 2},        {"current_scene", tag + " scene 2"}};
}

// Which show the data folder holds: "A", "B", "empty", or a description of the mix.
std::string show_in(const fs::path& data) {
  std::set<std::string> tags;
  Json labels = Json::object();
  if (fs::exists(data / "labels.json")) labels = Json::parse(read_all(data / "labels.json"));
  for (const auto& [k, v] : labels.items()) tags.insert("label:" + v.get<std::string>().substr(0, 1));
  std::error_code ec;
  int photos = 0;
  for (const auto& e : fs::directory_iterator(data / "photos", ec)) {
    const std::string bytes = read_all(e.path());
    tags.insert(bytes.find("who:A") != std::string::npos   ? "photo:A"
                : bytes.find("who:B") != std::string::npos ? "photo:B"
                                                           : "photo:?");
    ++photos;
  }
  int scenes = 0;
  if (fs::exists(data / "snapshots" / "index.json")) {
    const Json index = Json::parse(read_all(data / "snapshots" / "index.json"));
    for (const auto& [name, entry] : index.items()) {
      tags.insert("scene:" + name.substr(0, 1));
      ++scenes;
    }
  }
  if (fs::exists(data / "chat.json")) {
    const Json chat = Json::parse(read_all(data / "chat.json"));
    for (const Json& m : chat) tags.insert("chat:" + m["text"].get<std::string>().substr(0, 1));
  }
  if (tags.empty() && photos == 0) return "empty";
  for (const char* t : {"A", "B"}) {
    const std::string s = t;
    if (tags == std::set<std::string>{"label:" + s, "photo:" + s, "scene:" + s, "chat:" + s} &&
        labels.size() == CARDS && photos == CARDS && scenes == 3)
      return s;
  }
  std::string mix = std::to_string(labels.size()) + " labels, " + std::to_string(photos) + " photos, " +
                    std::to_string(scenes) + " scenes:";
  for (const auto& t : tags) mix += " " + t;
  return mix;
}

std::string post_text(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(ShowFileKill, KilledAnywhereTheNextStartHasTheOldShowOrTheNewOne) {
  char tmpl[] = "/tmp/tess-kill-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path data = root / "data", bin = root / "bin", answer = root / "answer";
  fs::create_directories(data);
  fs::create_directories(bin);
  write_all(bin / "zenity", "#!/bin/sh\ncat \"$TESS_DIALOG_ANSWER\"\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const fs::path show_a = root / "A.tsq", show_b = root / "B.tsq", saved = root / "Saved.tsq";
  write_all(show_a, tagged_show("A").dump());
  write_all(show_b, tagged_show("B").dump());

  ServerProcess::Options opts;
  opts.data_dir = data;
  opts.env = {{"PATH", bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
              {"TESS_DIALOG_ANSWER", answer.string()}};

  struct Op {
    const char* route;
    fs::path file;       // the dialog's answer
    std::string target;  // the show asked for; empty: the show does not change
  };
  const Op ops[] = {{"/show/open", show_a, "A"},
                    {"/show/open", show_b, "B"},
                    {"/show/new", {}, "empty"},
                    {"/show/open", show_a, "A"},
                    {"/show/saveas", saved, ""}};

  // Each operation once, left alone: how long it takes, and when its journal (the part where
  // the live files are being replaced) exists, seen by polling for the manifest.
  struct Timing {
    double total_ms = 0, journal_from = -1, journal_to = -1;
  };
  std::vector<Timing> timing;
  const fs::path manifest = data / "show-undo" / "manifest.json";
  {
    ServerProcess srv(opts);
    for (const Op& op : ops) {
      write_all(answer, op.file.string());
      Timing t;
      Connection c(srv.port());
      const auto t0 = std::chrono::steady_clock::now();
      auto ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      };
      c.send_raw(post_text(op.route));
      std::optional<Response> r;
      std::atomic<bool> answered{false};
      std::thread reader([&] {
        r = c.read_response(false, 20000);
        t.total_ms = ms();
        answered.store(true);
      });
      std::error_code ec;
      while (!answered.load() && ms() < 20000) {
        const bool journal = fs::exists(manifest, ec);
        if (journal && t.journal_from < 0) t.journal_from = ms();
        if (journal) t.journal_to = ms();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      reader.join();
      ASSERT_TRUE(r && r->status == 200);
      ASSERT_EQ(Json::parse(r->body)["ok"], 1) << op.route << " " << r->body;
      timing.push_back(t);
    }
  }
  ASSERT_EQ(show_in(data), "A");

  // Half the kills anywhere in the operation, half inside its journal.
  std::mt19937 rng(20261221);
  auto kill_after_ms = [&](int round) {
    const Timing& t = timing[round % 5];
    const bool in_journal = round % 2 == 1 && t.journal_from >= 0;
    std::uniform_real_distribution<double> when(in_journal ? t.journal_from : 0.0,
                                                in_journal ? t.journal_to : t.total_ms * 1.1);
    return when(rng);
  };
  // Each start checks the round before it: the show must be the one from before that
  // round's operation, or the one it asked for.
  std::string before = "A", asked = "A";
  const char* last_route = "";
  int inside_change = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round <= 50; ++round) {
    ServerProcess srv(opts);
    const std::string now = show_in(data);
    {
      SCOPED_TRACE("after round " + std::to_string(round - 1) + " " + last_route + " from " + before);
      EXPECT_TRUE(now == before || now == asked) << now;
      // The record of the open file agrees with the show held.
      const Json record = Json::parse(read_all(data / "current_file.json"));
      if (record["path"] == show_a.string()) {
        EXPECT_EQ(now, "A");
      }
      if (record["path"] == show_b.string()) {
        EXPECT_EQ(now, "B");
      }
      // Files written by replacing are whole or absent.
      for (const fs::path& f : {saved, data / "shows" / "Autosave.tsq"})
        if (fs::exists(f)) {
          EXPECT_EQ(Json::parse(read_all(f))["tsq"], 1) << f;
        }
    }
    if (::testing::Test::HasFailure() || round == 50) break;
    const Op& op = ops[round % 5];
    before = now;
    asked = op.target.empty() ? now : op.target;
    last_route = op.route;
    write_all(answer, op.file.string());
    Connection c(srv.port());
    c.send_raw(post_text(op.route));
    const Timing& t = timing[round % 5];
    if (round % 2 == 1 && t.journal_from >= 0) {
      // Inside the journal: from the moment its manifest appears, a random part of its length
      // (a journal without disk flushes lasts a millisecond or so: a time from the start of
      // the request misses it).
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::error_code ec;
      while (!fs::exists(manifest, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::uniform_real_distribution<double> within(0.0, std::max(0.05, t.journal_to - t.journal_from));
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(within(rng) * 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(kill_after_ms(round) * 1000)));
    }
    srv.signal(SIGKILL);
    srv.wait_exit(5000);
    if (fs::exists(data / "show-undo" / "manifest.json")) ++inside_change;
  }
  const double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[kill loop] 50 rounds in " << total_s << " s; " << inside_change << " kills landed inside a change"
            << std::endl;
  for (size_t i = 0; i < timing.size(); ++i)
    std::cout << "  " << ops[i].route << ": " << timing[i].total_ms << " ms, journal " << timing[i].journal_from
              << " to " << timing[i].journal_to << " ms" << std::endl;
  EXPECT_GE(inside_change, 3) << "the kills never reached the dangerous part";
  fs::remove_all(root);
}

}  // namespace
}  // namespace tess::testing
