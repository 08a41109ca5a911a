// The log-ins and password changes of the service-tool server: each waits for its address's
// turn, is checked on the checking thread, and is answered on the server's thread (success)
// or late, by timer (refusal). Also the maintenance account's password: its change, its reset
// on the panel's request and its copy in the settings.
#include "SstInterface.h"

#include "SstAudience.h"

#include "basis/Event.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SysPath.h"
#include "toolbox/ExternalTool.h"
#include "toolbox/FilePath.h"
#include "toolbox/Shadow.h"

#include <arpa/inet.h>
#include <climits>
#include <crypt.h>
#include <cstdio>
#include <netinet/in.h>
#include <optional>

namespace ZEZ_KAR2204 {

namespace {

// One line of a credentials payload holds at most this many bytes.
constexpr std::size_t kLineMax = 39;

// The two newline-ended lines of a credentials payload; false when a line is longer than
// kLineMax, a newline is missing or the value is no byte buffer.
bool readCredentials(const Var& value, std::string& first, std::string& second) {
    if (value.type != Var::ByteBufType)
        return false;
    const ByteBuf bytes = value.toByteBufType();
    const unsigned char* at = bytes.data() + bytes.bytesRead();
    const unsigned char* end = bytes.data() + bytes.bytesWritten();
    std::string* lines[] = {&first, &second};
    for (std::string* line : lines) {
        line->clear();
        while (at < end && *at != '\n') {
            if (line->size() == kLineMax)
                return false;
            line->push_back(static_cast<char>(*at++));
        }
        if (at == end)
            return false;
        ++at; // the newline
    }
    return true;
}

// A user name as it may appear in a log line: control and non-ASCII bytes as '?'.
std::string printable(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out.push_back(c >= 0x20 && c < 0x7f ? ch : '?');
    }
    return out;
}

} // namespace

void SstInterface::later(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(turnsLock);
    delayed.push_back({now() + options.failureDelayMs, std::move(action)});
}

bool SstInterface::waitingGone(uint64_t ticket) {
    auto it = waiting.find(ticket);
    if (it != waiting.end()) {
        std::shared_ptr<SstSocketClient> c = it->second.connection.lock();
        if (c && c->isOpen())
            return false;
        waiting.erase(it);
    }
    return true;
}

bool SstInterface::inTurn(const std::shared_ptr<SstSocketClient>& connection,
                          std::function<void()> check, bool first) {
    const int64_t current = now();
    std::lock_guard<std::mutex> lock(turnsLock);
    const uint64_t ticket = ++lastTicket;
    const SstLogInTurns::Asked asked = turns.ask(connection->peerAddress, ticket, first, current,
                                                 [this](uint64_t t) { return waitingGone(t); });
    switch (asked.answer) {
    case SstLogInTurns::Answer::Now:
        check();
        return true;
    case SstLogInTurns::Answer::Refused:
        return false;
    case SstLogInTurns::Answer::Queued:
        break;
    }
    if (asked.displaced) {
        auto it = waiting.find(*asked.displaced);
        if (it != waiting.end()) {
            // Its log-in gets its answer all the same: refused, unchecked.
            if (std::shared_ptr<SstSocketClient> c = it->second.connection.lock()) {
                c->loginPending = false;
                c->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(-1));
            }
            waiting.erase(it);
        }
    }
    waiting.emplace(ticket, Waiting{connection, std::move(check)});
    return true;
}

bool SstInterface::checkInTurn(const std::shared_ptr<SstSocketClient>& connection,
                               const Var& credentials, CredentialCheck check,
                               std::atomic<bool> SstSocketClient::*pending, bool first) {
    std::weak_ptr<SstSocketClient> weak = connection;
    std::weak_ptr<SstInterface> server = weak_from_this();
    // Runs where the turn comes (under turnsLock): a non-blocking hand-off to the checking
    // thread. A full hand-off closes the connection that would have waited.
    // Runs where the turn comes (under turnsLock): the check joins its address's round of the
    // checking thread, whose every event runs the next check in turn by address.
    auto queue = [server, weak, credentials, check, pending] {
        std::shared_ptr<SstInterface> self = server.lock();
        std::shared_ptr<SstSocketClient> c = weak.lock();
        if (!self || !c)
            return;
        bool queued = false;
        if (++self->queuedChecks <= self->options.maxQueuedChecks) {
            const bool favoured = self->holdBack.favoured(c->peerAddress, self->now());
            uint64_t ticket = 0;
            {
                std::lock_guard<std::mutex> lock(self->checksLock);
                ticket = ++self->lastReady;
                self->readyWork.emplace(ticket, [server, c, credentials, check] {
                    if (std::shared_ptr<SstInterface> s = server.lock())
                        ((*s).*check)(credentials, c);
                });
                self->readyChecks.push(c->peerAddress, favoured, ticket);
            }
            std::weak_ptr<SstInterface> owner = server;
            auto* event = new InvokeEvent(
                [owner](Var, unsigned short) {
                    if (std::shared_ptr<SstInterface> s = owner.lock())
                        s->runNextCheck();
                },
                true);
            queued = self->checker->post(event, false);
            if (!queued) {
                // Its ticket stays in the round, and is passed over there.
                std::lock_guard<std::mutex> lock(self->checksLock);
                self->readyWork.erase(ticket);
            }
        }
        if (queued)
            return;
        --self->queuedChecks;
        ((*c).*pending) = false;
        ZELLogLimited(self->overloadLines, LogToBoth,
                      "SstInterface: SST-socket %d closed, the password checks are full",
                      c->descriptor);
        if (pending == &SstSocketClient::loginPending)
            c->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(-1));
        c->closeLink();
    };
    if (inTurn(connection, queue, first))
        return true;
    ((*connection).*pending) = false;
    return false;
}

void SstInterface::runNextCheck() {
    std::function<void()> work;
    {
        std::lock_guard<std::mutex> lock(checksLock);
        while (std::optional<uint64_t> ticket = readyChecks.pop()) {
            auto it = readyWork.find(*ticket);
            if (it == readyWork.end())
                continue; // its hand-off failed: answered where it was refused
            work = std::move(it->second);
            readyWork.erase(it);
            break;
        }
    }
    if (!work)
        return;
    --queuedChecks;
    work();
}

int SstInterface::authenticateUser(const char* user, const char* password) {
    std::string hash;
    if (!ZELShadowHash(user, hash))
        return -2;
    // An empty or locked entry never matches.
    if (hash.empty() || hash[0] == '*' || hash[0] == '!')
        return -1;
    crypt_data data{};
    const char* result = crypt_r(password, hash.c_str(), &data);
    if (result == nullptr || result[0] == '*')
        return -1;
    return hash == result ? 0 : -1;
}

void SstInterface::authenticateClient(const Var& credentials,
                                      const std::shared_ptr<SstSocketClient>& connection) {
    // Every log-in frame gets its answer: one that is not checked is refused at once.
    if (connection->refusalDue || connection->loginPending.exchange(true)) {
        ++droppedCount;
        ZELLogLimited(droppedAttempts, LogToBoth,
                      "SstInterface: log-in on SST-socket %d refused unchecked: one is in "
                      "progress",
                      connection->descriptor);
        connection->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(-1));
        return;
    }
    const bool first = ++connection->attempts == 1;
    if (!checkInTurn(connection, credentials, &SstInterface::checkLogIn,
                     &SstSocketClient::loginPending, first)) {
        ++droppedCount;
        ZELLogLimited(droppedAttempts, LogToBoth,
                      "SstInterface: log-in on SST-socket %d refused unchecked: its address "
                      "has too many waiting",
                      connection->descriptor);
        connection->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(-1));
    }
}

void SstInterface::checkLogIn(const Var& credentials,
                              const std::shared_ptr<SstSocketClient>& connection) {
    struct Count {
        std::atomic<unsigned>& done;
        ~Count() { ++done; }
    } count{checkedCount};
    ++startedCount;
    if (!connection->isOpen()) {
        connection->loginPending = false;
        return; // the connection went; nothing of this attempt reaches anybody
    }
    std::string user;
    std::string password;
    int result = -1;
    const bool readable = readCredentials(credentials, user, password);
    if (readable)
        result = authenticateUser(user.c_str(), password.c_str());
    if (result == 0) {
        // This object is the one peer's: whatever happened to the connection meanwhile, the
        // log-in can reach no other. Answered on the server's thread, which alone emits on
        // the server's signaller.
        std::shared_ptr<SstSocketClient> c = connection;
        auto* done = new InvokeEvent([this, c](Var, unsigned short) { logInDone(c); }, true);
        if (!post(done, false)) {
            connection->loginPending = false;
            ZELLogLimited(overloadLines, LogToBoth,
                          "SstInterface: SST-socket %d closed, the server's queue is full",
                          connection->descriptor);
            connection->closeLink();
        }
        return;
    }
    // Refused: from here on the connection has nothing under way, and may make room for a
    // newcomer while its answer waits.
    connection->refusalDue = true; // before the attempt ends: no other is taken meanwhile
    connection->loginFailed = true;
    connection->loginPending = false;
    std::shared_ptr<LogLimiter> lines;
    {
        std::lock_guard<std::mutex> lock(turnsLock);
        lines = turns.refusals(connection->peerAddress);
        // Its address's next connections are turned away for a while, longer with each
        // refusal in a row.
        if (connection->peerAddress != 0)
            holdBack.refused(connection->peerAddress, now());
    }
    char from[INET_ADDRSTRLEN] = "local";
    if (connection->peerAddress != 0) {
        in_addr address{};
        address.s_addr = connection->peerAddress;
        inet_ntop(AF_INET, &address, from, sizeof from);
    }
    if (!readable)
        ZELLogLimited(*lines, LogToBoth, "SstInterface: unreadable log-in on SST-socket %d from %s",
                      connection->descriptor, from);
    else
        ZELLogLimited(*lines, LogToBoth,
                      "SstInterface: log-in refused for user \"%s\" on SST-socket %d from %s",
                      printable(user).c_str(), connection->descriptor, from);
    // Refusals are answered late, by timer, so that guessing is slow; until then the
    // connection has no other attempt.
    std::weak_ptr<SstSocketClient> weak = connection;
    later([weak, result] {
        if (std::shared_ptr<SstSocketClient> c = weak.lock()) {
            c->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(result));
            c->refusalDue = false;
        }
    });
}

void SstInterface::logInDone(const std::shared_ptr<SstSocketClient>& c) {
    c->loginTime = now();
    c->authenticated = true;
    if (c->peerAddress != 0) {
        std::lock_guard<std::mutex> lock(turnsLock);
        holdBack.loggedIn(c->peerAddress, now());
    }
    {
        // Open to the broadcast with its answer as the first frame it owes, and in the list
        // the routes read only while it is still in the table: nothing broadcast once the
        // answer is queued misses it, nothing broadcast before it comes first.
        std::lock_guard<std::mutex> lock(tableLock);
        if (clients.count(c->serial) != 0) {
            audience->add(c);
            c->openBroadcast(true);
        }
    }
    c->loginPending = false;
    if (!c->isOpen())
        return;
    // The parameter sets announced for the new client are the log-in's answer: asked for
    // with the connection as their origin, they come to it alone, straight from the store.
    RequestOrigin::Scope scope(c->newRequest(now(), true));
    __signal(Signal::USER_ZEZ_CONNECTED, Var(Var::CharType));
}

void SstInterface::changePasswordRequest(const Var& credentials,
                                         const std::shared_ptr<SstSocketClient>& connection) {
    if (!connection->authenticated)
        return; // judged before log-in where it is read
    if (connection->changePending.exchange(true)) {
        ZELLogLimited(changeLines, LogToBoth,
                      "SstInterface: password change on SST-socket %d dropped: one is in "
                      "progress",
                      connection->descriptor);
        return;
    }
    // Checked on the checking thread in the address's turn, like a log-in: crypt and the
    // password tool never hold up the reading of the other clients.
    if (!checkInTurn(connection, credentials, &SstInterface::checkPasswordChange,
                     &SstSocketClient::changePending, false)) {
        ZELLogLimited(changeLines, LogToBoth,
                      "SstInterface: password change on SST-socket %d dropped: its address has "
                      "too many waiting",
                      connection->descriptor);
    }
}

void SstInterface::checkPasswordChange(const Var& credentials,
                                       const std::shared_ptr<SstSocketClient>& connection) {
    struct Count {
        std::atomic<unsigned>& done;
        ~Count() { ++done; }
    } count{checkedCount};
    std::string current;
    std::string next;
    int result = -1;
    if (!readCredentials(credentials, current, next)) {
        ZELLogLimited(changeLines, LogToBoth,
                      "SstInterface: unreadable password change on SST-socket %d",
                      connection->descriptor);
    } else if (authenticateUser(options.maintenanceAccount.c_str(), current.c_str()) == 0) {
        result = changeMaintenancePassword(next.c_str());
    } else {
        ZELLogLimited(changeLines, LogToBoth,
                      "SstInterface: password change refused for user \"%s\" on SST-socket %d",
                      printable(options.maintenanceAccount).c_str(), connection->descriptor);
    }
    if (result == 0) {
        // Emitted on the server's thread, which alone emits on the server's signaller.
        std::shared_ptr<SstSocketClient> c = connection;
        auto* done = new InvokeEvent(
            [this, c](Var, unsigned short) {
                c->changePending = false;
                __signal(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK, Var(0));
            },
            true);
        if (!post(done, false)) {
            connection->changePending = false;
            ZELLogLimited(overloadLines, LogToBoth,
                          "SstInterface: SST-socket %d closed, the server's queue is full",
                          connection->descriptor);
            connection->closeLink();
        }
        return;
    }
    std::weak_ptr<SstSocketClient> weak = connection;
    later([this, weak] {
        if (std::shared_ptr<SstSocketClient> c = weak.lock())
            c->changePending = false;
        __signal(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK, Var(-1));
    });
}

void SstInterface::resetPassword() {
    // The answer goes out either way; the log keeps what became of the reset (a failure is
    // logged by changeMaintenancePassword).
    if (changeMaintenancePassword(options.defaultMaintenancePassword.c_str()) == 0)
        ZELLogMsg(LogToBoth,
                  "SstInterface: password of user \"%s\" reset to its default on the "
                  "panel's request",
                  printable(options.maintenanceAccount).c_str());
    __signal(Signal::USER_ZEZ_RESET_PASSWORD_ACK, Var(Var::CharType));
}

int SstInterface::changeMaintenancePassword(const char* password) {
    const std::string line = std::string(password) + "\n";
    const std::string input = line + line;
    std::string discarded;
    ZELToolIo io;
    io.input = &input;
    io.output = &discarded;
    const ZELToolResult result = ZELRunTool("passwd", {options.maintenanceAccount}, io);
    if (!result.ok()) {
        ZELLogMsg(LogToBoth, "Failed to set password");
        return -1;
    }
    return 0;
}

int SstInterface::savePasswdToPersistent() {
    char target[PATH_MAX];
    ZELSettingsFile("passwd", target, sizeof target);
    FILE* source = std::fopen(ZELSystemPath("/etc/passwd").c_str(), "re");
    FILE* copy = source != nullptr ? std::fopen(target, "we") : nullptr;
    if (copy == nullptr) {
        std::fprintf(stderr, "Failed to open passwd %s\n", target);
        if (source != nullptr)
            std::fclose(source);
        return -1;
    }
    int status = 0;
    char block[1000];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, source)) > 0) {
        if (std::fwrite(block, 1, n, copy) != n) {
            std::fprintf(stderr, "Failed to save passwd\n");
            status = -1;
        }
    }
    std::fclose(source);
    if (std::fclose(copy) != 0) {
        std::fprintf(stderr, "Failed to save passwd\n");
        status = -1;
    }
    return status;
}

} // namespace ZEZ_KAR2204
