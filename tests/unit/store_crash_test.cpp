// Kills a process in the middle of store writes, many times, and checks that every file
// left behind decodes and holds every write acknowledged before the kill.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/files.h"
#include "store/records.h"
#include "store/store.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qelva {
namespace {

// Acknowledged counts per kind, read from the writer's output.
std::map<std::string, int> ParseAcks(const std::string& out) {
  std::map<std::string, int> acks;
  size_t pos = 0;
  while (true) {
    const size_t end = out.find('\n', pos);
    if (end == std::string::npos) break;  // a partial last line was not acknowledged
    const std::string line = out.substr(pos, end - pos);
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) acks[line.substr(0, blank)] = std::stoi(line.substr(blank + 1));
    pos = end + 1;
  }
  return acks;
}

TEST(StoreCrash, KilledWritersLeaveWholeFiles) {
  std::mt19937 rng(20261215);
  constexpr int kKills = 120;
  for (int round = 0; round < kKills; ++round) {
    testing::TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string binary = QELVA_STORE_WRITER;
    std::string data_dir = dir.path();
    char* argv[] = {binary.data(), data_dir.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);

    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    const auto acks = ParseAcks(out);

    // Every file present decodes completely.
    std::vector<std::string> names = {"connections.json", "comments.json", "scans/index.json"};
    if (std::filesystem::exists(dir.file("scans"))) {
      for (const auto& entry : std::filesystem::directory_iterator(dir.file("scans"))) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".json") && name != "index.json") names.push_back("scans/" + name);
      }
    }
    for (const std::string& name : names) {
      auto text = ReadFile(dir.file(name));
      if (!text) {
        ASSERT_EQ(text.error().kind, ErrorKind::kNotFound) << text.error().message;
        continue;
      }
      auto doc = json::Document::Parse(*text);
      ASSERT_TRUE(doc.has_value()) << name << " torn after kill " << round;
    }
    // No temporary files are mistaken for data, and every acknowledged write is there.
    Store store(dir.path(), SecretKey::FromSecret("crash-test"));
    const int conns = acks.contains("conn") ? acks.at("conn") : 0;
    const int comments = acks.contains("comment") ? acks.at("comment") : 0;
    const int scans = acks.contains("scan") ? acks.at("scan") : 0;
    const int deletes = acks.contains("delete") ? acks.at("delete") : 0;
    EXPECT_GE(static_cast<int>(store.ListConns().size()), conns);
    EXPECT_GE(static_cast<int>(store.GetComments(1, "db").size()), comments);
    // Scan n is stored, and deleted in round n + 1 when n is odd: each listed scan opens,
    // every acknowledged scan not acknowledged deleted is there, and no deleted one is.
    const auto light = store.ListScanSummaries(0);
    std::set<int64_t> listed;
    for (const ScanRecord& s : light) {
      listed.insert(s.ID);
      EXPECT_TRUE(store.GetScan(s.ID).has_value()) << "scan " << s.ID << " after kill " << round;
    }
    for (int n = 1; n <= scans; ++n) {
      const bool odd = n % 2 == 1;
      if (odd && (n + 1) / 2 == deletes + 1) continue;  // its deletion may have been cut off
      const bool deleted = odd && (n + 1) / 2 <= deletes;
      EXPECT_EQ(listed.contains(n), !deleted) << "scan " << n << " after kill " << round;
    }
    // The store stays usable: a new write succeeds on top of what the kill left.
    Connection c;
    EXPECT_TRUE(store.SaveConn(c).has_value());
  }
}

}  // namespace
}  // namespace qelva
