// The git module against local repositories only: a bare repository as the
// remote over file://, and one behind a loopback HTTP server that asks for
// Basic credentials, to take the credential helper end to end.
#include "server_process.h"
#include "temp_dir.h"
#include "websocket_client.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillo::integration {
namespace {

using nlohmann::json;
using quillo::testing::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// git on the test's side, with an identity of its own and nothing of the
// machine's configuration.
std::string git(const std::string& directory, const std::string& command) {
    std::string line = "cd '" + directory +
                       "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c "
                       "user.name=Other -c user.email=other@example.com -c "
                       "init.defaultBranch=main " +
                       command + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(line.c_str(), "r");
    char buffer[4096];
    for (size_t got; pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, got);
    }
    int status = pipe ? ::pclose(pipe) : -1;
    EXPECT_EQ(status, 0) << command << ":\n" << out;
    return out;
}

// A bare repository holding one commit with a.txt, and a clone of it that
// stands for another person's machine.
struct Remote {
    explicit Remote(const std::string& root) : bare(root + "/proj.git"), other(root + "/other") {
        git(root, "init -q --bare proj.git");
        git(root, "clone -q " + bare + " other");
        write_text(other + "/a.txt", "one\ntwo\nthree\n");
        git(other, "add a.txt");
        git(other, "commit -qm first");
        git(other, "push -q origin main");
    }
    std::string last_subject() const { return git(bare, "log -1 --format=%s main"); }
    std::string bare;
    std::string other;
};

class GitApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.wait_until_listening()) << server.describe();
        auto setup = client().Post("/api/auth/setup", R"({"password":"pw"})", "application/json");
        ASSERT_TRUE(setup && setup->status == 200);
        std::string cookie = setup->get_header_value("Set-Cookie");
        cookie_ = cookie.substr(0, cookie.find(';'));
        call("PUT", "/api/git/identity", {{"name", "Ada"}, {"email", "ada@example.com"}});
    }
    void TearDown() override { kill_processes_with_home(server.home()); }

    http::Client client() const { return http_client(server.host(), server.port()); }

    json call(const std::string& method, const std::string& path, const json& body = nullptr,
              int expected = 200, http::Headers headers = {}) {
        http::Request request;
        request.method = method;
        request.path = path;
        request.headers = std::move(headers);
        request.headers.emplace("Cookie", cookie_);
        request.body = body.is_null() ? "" : body.dump();
        http::Result result = client().send(request);
        EXPECT_TRUE(result) << method << " " << path;
        if (!result) {
            return json();
        }
        EXPECT_EQ(result->status, expected) << method << " " << path << ": " << result->body;
        return json::parse(result->body, nullptr, false);
    }

    // Polls a job until it ends (or, with `until_asking`, asks), keeping
    // every state it passed through.
    json wait_job(const std::string& id, bool until_asking = false) {
        json job;
        for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
            job = call("GET", "/api/git/jobs/" + id);
            states_seen.push_back(job["state"]);
            if (job["state"] != "running" && (job["state"] != "asking" || until_asking)) {
                return job;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the job did not end: " << job.dump();
        return job;
    }
    json run_job(const std::string& kind, const json& body) {
        return wait_job(call("POST", "/api/git/" + kind, body, 202)["job"]);
    }
    std::string in_workspace(const std::string& path) const {
        return server.workspace() + "/" + path;
    }

    ServerProcess server;
    std::vector<json> states_seen;
    std::string cookie_;
};

TEST_F(GitApiTest, CloneCommitPushThenAConflictIsPulledResolvedAndPushed) {
    TempDir place;
    Remote remote(place.path());
    json cloned = run_job("clone", {{"url", "file://" + remote.bare}, {"dir", "proj"}});
    ASSERT_EQ(cloned["state"], "done") << cloned.dump();

    write_text(in_workspace("proj/a.txt"), "one\nTWO\nthree\n");
    json status = call("GET", "/api/git/status?path=proj/a.txt");
    EXPECT_EQ(status["repo"], "proj");
    EXPECT_EQ(status["upstream"], "origin/main");
    EXPECT_EQ(status["files"], json::parse(R"([{"path":"a.txt","group":"changed",
                                                 "change":"modified"}])"));
    json diff = call("GET", "/api/git/diff?repo=proj&path=a.txt&staged=0");
    EXPECT_EQ(diff["old"], "one\ntwo\nthree\n");
    EXPECT_EQ(diff["new"], "one\nTWO\nthree\n");
    call("POST", "/api/git/stage", {{"repo", "proj"}, {"paths", {"a.txt"}}});
    EXPECT_EQ(call("POST", "/api/git/commit",
                   {{"repo", "proj"}, {"message", "louder"}})["status"]["ahead"],
              1);
    EXPECT_EQ(run_job("push", {{"repo", "proj"}})["state"], "done");
    EXPECT_EQ(remote.last_subject(), "louder\n");

    // Someone else changes the same line and pushes first.
    git(remote.other, "pull -q --no-rebase");
    write_text(remote.other + "/a.txt", "one\ndeux\nthree\n");
    git(remote.other, "commit -qam french");
    git(remote.other, "push -q origin main");
    write_text(in_workspace("proj/a.txt"), "one\nzwei\nthree\n");
    call("POST", "/api/git/stage", {{"repo", "proj"}, {"all", true}});
    call("POST", "/api/git/commit", {{"repo", "proj"}, {"message", "german"}});
    json rejected = run_job("push", {{"repo", "proj"}});
    EXPECT_EQ(rejected["reason"], "rejected") << rejected.dump();

    json pulled = run_job("pull", {{"repo", "proj"}});
    EXPECT_EQ(pulled["reason"], "conflict") << pulled.dump();
    EXPECT_EQ(pulled["conflicts"], json({"a.txt"}));
    status = call("GET", "/api/git/status?path=proj");
    EXPECT_EQ(status["merging"], true);
    EXPECT_EQ(status["files"][0]["group"], "conflicted");
    EXPECT_EQ(
        call("POST", "/api/git/resolve", {{"repo", "proj"}, {"path", "a.txt"}}, 409)["reason"],
        "markers");
    write_text(in_workspace("proj/a.txt"), "one\nzwei, deux\nthree\n");
    status = call("POST", "/api/git/resolve", {{"repo", "proj"}, {"path", "a.txt"}});
    EXPECT_EQ(status["files"][0]["group"], "staged");
    call("POST", "/api/git/commit", {{"repo", "proj"}, {"message", "both"}});
    EXPECT_EQ(run_job("push", {{"repo", "proj"}})["state"], "done");
    EXPECT_EQ(remote.last_subject(), "both\n");
    json log = call("GET", "/api/git/log?repo=proj&limit=2");
    EXPECT_EQ(log["commits"][0]["subject"], "both");
    EXPECT_EQ(log["more"], true);
    json shown =
        call("GET", "/api/git/show?repo=proj&hash=" + log["commits"][1]["hash"].get<std::string>());
    EXPECT_EQ(shown["files"], json::parse(R"([{"path":"a.txt","change":"modified"}])"));
}

TEST_F(GitApiTest, ASwitchThatWouldLoseChangesIsRefusedUntilTheyAreInTheTrash) {
    TempDir place;
    Remote remote(place.path());
    ASSERT_EQ(run_job("clone", {{"url", "file://" + remote.bare}, {"dir", "proj"}})["state"],
              "done");
    call("POST", "/api/git/branch", {{"repo", "proj"}, {"name", "feature"}, {"switch", true}});
    write_text(in_workspace("proj/a.txt"), "feature\n");
    call("POST", "/api/git/stage", {{"repo", "proj"}, {"all", true}});
    call("POST", "/api/git/commit", {{"repo", "proj"}, {"message", "feature"}});
    call("POST", "/api/git/switch", {{"repo", "proj"}, {"name", "main"}});
    write_text(in_workspace("proj/a.txt"), "unsaved work\n");

    json refused = call("POST", "/api/git/switch", {{"repo", "proj"}, {"name", "feature"}}, 409);
    EXPECT_EQ(refused["reason"], "would_overwrite");
    EXPECT_EQ(refused["files"], json({"a.txt"}));
    EXPECT_EQ(
        call("POST", "/api/git/restore", {{"repo", "proj"}, {"path", "a.txt"}}, 409)["reason"],
        "exists");
    EXPECT_EQ(read_text(in_workspace("proj/a.txt")), "unsaved work\n");

    fs::rename(in_workspace("proj/a.txt"), place.file("trashed-a.txt")); // what the Trash does
    call("POST", "/api/git/restore", {{"repo", "proj"}, {"path", "a.txt"}});
    EXPECT_EQ(read_text(in_workspace("proj/a.txt")), "one\ntwo\nthree\n");
    EXPECT_EQ(call("POST", "/api/git/switch", {{"repo", "proj"}, {"name", "feature"}})["branch"],
              "feature");
    EXPECT_EQ(read_text(in_workspace("proj/a.txt")), "feature\n");
    EXPECT_EQ(call("POST", "/api/git/branch", {{"repo", "proj"}, {"name", "-x"}}, 400)["reason"],
              "name");
}

// A git server that asks for Basic credentials, on a loopback port.
class CredentialServer {
  public:
    CredentialServer(const std::string& root, const std::string& user, const std::string& token)
        : port_(free_port()), program_({"python3", QUILLO_GIT_HTTP_SERVER, "--root", root, "--user",
                                        user, "--token", token, "--port", std::to_string(port_)},
                                       SIGTERM) {
        program_.wait_for_port(port_);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int port_;
    HelperProgram program_;
};

TEST_F(GitApiTest, AnHttpsTokenIsAskedForSavedUsedAndNeverWrittenElsewhere) {
    TempDir place;
    Remote remote(place.path());
    const std::string secret = "tok-5f2a-secret";
    CredentialServer site(place.path(), "ada", secret);
    std::string url = "http://" + site.host() + "/proj.git";

    // The clone asks; an answer not to be saved is used once.
    std::string id = call("POST", "/api/git/clone", {{"url", url}, {"dir", "web"}}, 202)["job"];
    json asking = wait_job(id, true);
    ASSERT_EQ(asking["state"], "asking") << asking.dump();
    EXPECT_EQ(asking["ask"]["host"], site.host());
    call("POST", "/api/git/jobs/" + id + "/answer",
         {{"username", "ada"}, {"token", secret}, {"save", false}});
    ASSERT_EQ(wait_job(id)["state"], "done");
    EXPECT_EQ(call("GET", "/api/git/tokens")["tokens"], json::array());

    // The first push asks again, and this time the token is saved.
    write_text(in_workspace("web/b.txt"), "bee\n");
    call("POST", "/api/git/stage", {{"repo", "web"}, {"all", true}});
    call("POST", "/api/git/commit", {{"repo", "web"}, {"message", "bee"}});
    id = call("POST", "/api/git/push", {{"repo", "web"}}, 202)["job"];
    ASSERT_EQ(wait_job(id, true)["state"], "asking");
    call("POST", "/api/git/jobs/" + id + "/answer",
         {{"username", "ada"}, {"token", secret}, {"save", true}, {"name", "test site"}});
    ASSERT_EQ(wait_job(id)["state"], "done");
    EXPECT_EQ(remote.last_subject(), "bee\n");
    json saved = call("GET", "/api/git/tokens");
    ASSERT_EQ(saved["tokens"].size(), 1u);
    EXPECT_EQ(saved["tokens"][0]["host"], site.host());
    EXPECT_EQ(saved.dump().find(secret), std::string::npos);
    struct stat file {};
    ASSERT_EQ(::stat((server.config_dir() + "/git-tokens.json").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    // The saved token serves the next push without asking.
    write_text(in_workspace("web/c.txt"), "sea\n");
    call("POST", "/api/git/stage", {{"repo", "web"}, {"all", true}});
    call("POST", "/api/git/commit", {{"repo", "web"}, {"message", "sea"}});
    states_seen.clear();
    EXPECT_EQ(run_job("push", {{"repo", "web"}})["state"], "done");
    EXPECT_EQ(std::count(states_seen.begin(), states_seen.end(), "asking"), 0);
    EXPECT_EQ(remote.last_subject(), "sea\n");

    // And a git the user runs in the IDE (a run, as in a terminal).
    write_text(in_workspace("remote.sh"), "git ls-remote " + url + "\n");
    std::string run = call("POST", "/api/run/start", {{"path", "remote.sh"}}, 201)["id"];
    quillo::testing::WebSocketClient socket(server.port(), "/api/run/runs/" + run + "/ws",
                                            {{"Cookie", cookie_}});
    std::string output;
    for (auto deadline = Clock::now() + 20s;
         Clock::now() < deadline && output.find("refs/heads/main") == std::string::npos;) {
        std::optional<std::string> message = socket.read(1s);
        if (message && socket.last_was_binary()) {
            output += *message;
        }
    }
    EXPECT_NE(output.find("refs/heads/main"), std::string::npos) << output;

    // A token the server refuses is reported as such, and kept for the user to replace.
    call("POST", "/api/git/tokens",
         {{"host", site.host()}, {"username", "ada"}, {"token", "wrong"}, {"name", "test site"}});
    json refused = run_job("fetch", {{"repo", "web"}});
    EXPECT_EQ(refused["reason"], "refused_token") << refused.dump();
    EXPECT_EQ(call("GET", "/api/git/tokens")["tokens"].size(), 1u);

    for (const std::string& place_of_text :
         {server.stdout_text(), server.stderr_text(),
          read_text(server.config_dir() + "/server.log"),
          read_text(in_workspace("web/.git/config")), refused.dump()}) {
        EXPECT_EQ(place_of_text.find(secret), std::string::npos) << place_of_text;
    }
}

TEST_F(GitApiTest, NoCallReachesAPathOrRepositoryOutsideTheWorkspace) {
    TempDir outside;
    git(outside.path(), "init -q");
    git(server.home(), "init -q"); // the workspace's parent is a repository
    fs::create_directory_symlink(outside.path(), in_workspace("link"));
    EXPECT_EQ(call("GET", "/api/git/status?path=")["repo"], nullptr);
    EXPECT_EQ(call("GET", "/api/git/status?path=link", nullptr, 403)["reason"], "outside");
    EXPECT_EQ(call("GET", "/api/git/status?path=..%2F", nullptr, 403)["reason"], "outside");
    call("POST", "/api/git/init", {{"path", "../"}}, 403);
    call("POST", "/api/git/clone", {{"url", "file://" + outside.path()}, {"dir", "../x"}}, 403);
    call("POST", "/api/git/init", {{"path", "mine"}}, 404);
    fs::create_directory(in_workspace("mine"));
    call("POST", "/api/git/init", {{"path", "mine"}});
    EXPECT_EQ(
        call("GET", "/api/git/diff?repo=mine&path=..%2F..%2Fetc%2Fpasswd", nullptr, 400)["reason"],
        "path");
    call("POST", "/api/git/stage", {{"repo", "mine"}, {"paths", {"../../x"}}}, 400);

    // Addresses git must not be given: a transport that runs commands, an
    // option in disguise, a password that git would keep in the config.
    for (const char* url : {"ext::sh -c touch% /tmp/quillo-ext", "-uhttps://x/y",
                            "https://ada:secret@example.com/p.git", "fd::3"}) {
        EXPECT_EQ(call("POST", "/api/git/clone", {{"url", url}, {"dir", "c"}}, 400)["reason"],
                  "url")
            << url;
    }
    EXPECT_FALSE(fs::exists(in_workspace("c")));

    // A page elsewhere, or a previewed one (this host, another port), cannot
    // make changes with the user's cookie.
    call("POST", "/api/git/init", {{"path", ""}}, 403, {{"Origin", "http://evil.example"}});
    std::string preview = "http://127.0.0.1:" + std::to_string(free_port());
    call("POST", "/api/git/init", {{"path", ""}}, 403, {{"Origin", preview}});
    call("PUT", "/api/git/identity", {{"name", "Mallory"}, {"email", "m@example.com"}}, 403,
         {{"Origin", preview}});
    EXPECT_FALSE(fs::exists(in_workspace(".git")));
}

} // namespace
} // namespace quillo::integration
