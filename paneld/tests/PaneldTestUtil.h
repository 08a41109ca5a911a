/*
 * Tests hand a FakeModel to the link under test and drive it in one of two ways: LinkTest calls
 * the link's handlers directly, while FakeController sends it records through a real socket. The
 * payload builders make the input for both ways. What comes out is checked as plain data, namely
 * the model's call texts and the id and value pairs held by a Recorder. Calls can arrive on other
 * threads than the test's, so both keep their records under a mutex and hand out copies.
 */
#pragma once

// Helpers of the paneld tests: a parameter model that records every call, a recorder of the
// signals LcpAppIf emits, payload builders, and a fake controller on the panel socket below
// the test's sysroot. Every wait ends as soon as its condition holds.

#include "LcpAppIf.h"
#include "PanelModel.h"

#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Timer.h"
#include "records/EventMsg.h"
#include "records/MeasuredValue.h"
#include "simcommon/SysRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pdtest {

using namespace std::chrono_literals;

// The comma operator drops the result of get() and yields true, so the variable exists for its
// initialiser's side effect: get() runs during static initialisation. A test that asserts it also
// makes sure it is used.
inline const bool sysrootReady = (sim::SysRoot::get(), true);

// Records each call as "name(args)"; the int setters answer from `reports` (default 0).
class FakeModel : public PanelModel {
public:
    // Returns a copy, so a test can loop over it while another thread goes on recording.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m);
        return log;
    }
    // Empties the call log only; reports, pending ids, dates and floats stay as the test set them.
    void clear() {
        std::lock_guard<std::mutex> lock(m);
        log.clear();
    }
    // The key is the bare method name, not the recorded text: setReport("setAutoStart", 1) makes
    // every later setAutoStart(e) return 1, whatever e is. Only the setters that go through addR
    // look here.
    void setReport(const std::string& setter, int value) {
        std::lock_guard<std::mutex> lock(m);
        reports[setter] = value;
    }
    // Panel parameters with a pending edit (modifyingParameter answers true).
    void setPending(int id, bool pending) {
        // Clearing has to erase the entry: modifyingParameter only counts keys, so a stored false
        // would still read as pending.
        std::lock_guard<std::mutex> lock(m);
        if (pending)
            pendingIds[id] = true;
        else
            pendingIds.erase(id);
    }
    // Plain int, read without the lock in getConnectionStatus; set it before another thread can
    // ask for it. levelA is atomic and can change at any time.
    int connectionStatus = -1;
    std::atomic<int> levelA{0};
    // Date parameter seconds and float values by panel parameter.
    void setDate(int id, std::uint32_t seconds) {
        std::lock_guard<std::mutex> lock(m);
        dates[id] = seconds;
    }
    void setFloat(int id, float v) {
        std::lock_guard<std::mutex> lock(m);
        floats[id] = v;
    }
    // These three values are exact in binary, so a test can compare them for equality after they
    // passed through float. Reading them leaves no entry in the log.
    float turbScale = 1.25f, pahScale = 2.5f, pahOffset = -0.5f;
    std::string lanText = "10.0.0.7";
    std::function<int(int, int)> handler;

    void setRequestHandler(std::function<int(int, int)> h) override { handler = std::move(h); }
    void setBusy(bool busy) override { add("setBusy", busy); }
    bool modifyingParameter(int id) override {
        std::lock_guard<std::mutex> lock(m);
        return pendingIds.count(id) != 0;
    }
    // Answers inside the call, by handing request 239 and the status to the handler. The mutex
    // must be free at that point, because the handler leads into the link, which may call this
    // model again, and m is not recursive.
    void getConnectionStatus() override {
        add("getConnectionStatus");
        if (handler)
            handler(239, connectionStatus);
    }
    void initReadoutSetup() override { add("initReadoutSetup"); }
    void setParameterValid(int id) override { add("setParameterValid", id); }
    void setNextChoice(int id) override { add("setNextChoice", id); }
    void setFirstChoice(int id) override { add("setFirstChoice", id); }
    void setLastChoice(int id) override { add("setLastChoice", id); }
    // The value is not used up: a second call returns the same seconds. An id that was never set
    // reads as 0. add() comes before the lock because it takes m itself.
    std::uint32_t takeDateSeconds(int id) override {
        add("takeDateSeconds", id);
        std::lock_guard<std::mutex> lock(m);
        return dates[id];
    }
    int accessLevelA() override { return levelA.load(); }
    void showAccessRefused() override { add("showAccessRefused"); }
    void showNotSaved() override { add("showNotSaved"); }
    int setAutoStart(int e) override { return addR("setAutoStart", e); }
    int setLocalControl(int e) override { return addR("setLocalControl", e); }
    int setDisplayPah(int e) override { return addR("setDisplayPah", e); }
    int setEventLogConf(int e) override { return addR("setEventLogConf", e); }
    int setPahRange(int c) override { return addR("setPahRange", c); }
    void setDisplayPAH(bool p) override { add("setDisplayPAH", p); }
    void setTimeRequired(bool r) override { add("setTimeRequired", r); }
    void setSensorInfo(const std::string& t, int w) override { add("setSensorInfo", t, w); }
    void setTPAType(int p, int t) override { add("setTPAType", p, t); }
    void setTPAEnabled(int p, bool e) override { add("setTPAEnabled", p, e); }
    void setCalibrationLeaf(int l, bool e) override { add("setCalibrationLeaf", l, e); }
    void setDHCPIp(const std::string& t) override { add("setDHCPIp", t); }
    void setDHCPGateway(const std::string& t) override { add("setDHCPGateway", t); }
    void setDHCPNetmask(const std::string& t) override { add("setDHCPNetmask", t); }
    int setNetworkInfoLan(const std::string& v, int id) override {
        return addR("setNetworkInfoLan", v, id);
    }
    // Appends to out, so text the caller left in it stays in front. The log gets the id only.
    void getNetworkInfoLan(std::string& out, int id) override {
        add("getNetworkInfoLan", id);
        out += lanText;
    }
    void setTemperatureTPA(int p, float v) override { add("setTemperatureTPA", p, v); }
    void setPressureTPA(int p, float v) override { add("setPressureTPA", p, v); }
    void setConcentrationTemperature(float v) override { add("setConcentrationTemperature", v); }
    void setConcentrationPAH(float v) override { add("setConcentrationPAH", v); }
    void setConcentrationRawPAH(float v) override { add("setConcentrationRawPAH", v); }
    void setConcentrationPH(float v) override { add("setConcentrationPH", v); }
    void setConcentrationTurbidity(float v) override { add("setConcentrationTurbidity", v); }
    void setConcentrationPAHphe(float v) override { add("setConcentrationPAHphe", v); }
    void eventSensorStateUpdate(int mode) override { add("eventSensorStateUpdate", mode); }
    void sensorStateLiveUpdate(int p) override { add("sensorStateLiveUpdate", p); }
    void sensorStateAvgUpdate(int p) override { add("sensorStateAvgUpdate", p); }
    void sensorStateCurrentPoint(int p) override { add("sensorStateCurrentPoint", p); }
    // An event is recorded by its number alone: number 0x21 in list 163, slot 0, gives
    // "setEventLog(33,163,0)". Its type, time and place cannot be checked through the log.
    void setEventLog(const EventMsg& e, int kind, int slot) override {
        add("setEventLog", static_cast<int>(e.number()), kind, slot);
    }
    void clearActiveEvents(int kind) override { add("clearActiveEvents", kind); }
    void setActiveEvent(const EventMsg& e, int kind) override {
        add("setActiveEvent", static_cast<int>(e.number()), kind);
    }
    void passwordSet() override { add("passwordSet"); }
    void passwordReset() override { add("passwordReset"); }
    void setDiagnosticsRange(int c) override { add("setDiagnosticsRange", c); }
    void incrementCurrentDiagnostics() override { add("incrementCurrentDiagnostics"); }
    // An id without a setFloat reads as 0.
    float paramDataGetFloat(int id) override {
        add("paramDataGetFloat", id);
        std::lock_guard<std::mutex> lock(m);
        return floats[id];
    }
    void paramDataSetCalibrationCancelable(bool c) override {
        add("paramDataSetCalibrationCancelable", c);
    }
    float getTurbCalibrationScale() override { return turbScale; }
    float getPahScale() override { return pahScale; }
    float getPahOffset() override { return pahOffset; }
    void pahCalibrationResetCalibrating() override { add("pahCalibrationResetCalibrating"); }
    void phCalibrationStarted() override { add("phCalibrationStarted"); }
    void ph7Calibrated() override { add("ph7Calibrated"); }
    void ph4Calibrated() override { add("ph4Calibrated"); }
    void turbCalibrationStarted() override { add("turbCalibrationStarted"); }
    void setTurbCalibrationMeasuredValue(float v) override {
        add("setTurbCalibrationMeasuredValue", v);
    }
    void turbCalibrationCorrectedValue(float v) override {
        add("turbCalibrationCorrectedValue", v);
    }
    void pahCalibrationStarted() override { add("pahCalibrationStarted"); }
    void pahReferenceReceived() override { add("pahReferenceReceived"); }
    void pahScaleReceived(float v) override { add("pahScaleReceived", v); }
    void pahOffsetReceived(float v) override { add("pahOffsetReceived", v); }
    void phCalibrationExit(int t) override { add("phCalibrationExit", t); }
    void turbCalibrationExit(int t) override { add("turbCalibrationExit", t); }
    void pahCalibrationExit(int t) override { add("pahCalibrationExit", t); }

private:
    // The argument's type picks the overload. Pass text as std::string: a string literal would
    // convert to bool before std::string and be recorded as "true". An unsigned argument is
    // ambiguous and does not compile, hence the casts of e.number() to int.
    static std::string text(bool v) { return v ? "true" : "false"; }
    static std::string text(int v) { return std::to_string(v); }
    // Six significant digits without trailing zeros, so 21.5f gives "21.5" and 8.0f gives "8".
    // Values that differ only beyond the sixth digit look equal in the log.
    static std::string text(float v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return b;
    }
    static std::string text(const std::string& v) { return "\"" + v + "\""; }
    // The fold runs left to right and clears first after the first argument, so the comma stands
    // only between arguments: ("setTPAType", 1, 2) gives "setTPAType(1,2)", and no arguments give
    // "name()".
    template <class... A> std::string line(const std::string& name, const A&... args) {
        std::string s = name + "(";
        bool first = true;
        ((s += (first ? "" : ","), s += text(args), first = false), ...);
        return s + ")";
    }
    // Takes m itself; a caller that already holds it would deadlock.
    template <class... A> void add(const std::string& name, const A&... args) {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(line(name, args...));
    }
    // Records first, then looks up the answer under a second lock, since add() has released its
    // own. A setter without a report answers 0.
    template <class... A> int addR(const std::string& name, const A&... args) {
        add(name, args...);
        std::lock_guard<std::mutex> lock(m);
        auto it = reports.find(name);
        return it == reports.end() ? 0 : it->second;
    }

    // Guards the log and the four maps below, but not handler, connectionStatus, the scale values
    // or lanText.
    std::mutex m;
    std::vector<std::string> log;
    std::map<std::string, int> reports;
    std::map<int, bool> pendingIds;
    std::map<int, std::uint32_t> dates;
    std::map<int, float> floats;
};

struct Sent {
    unsigned short id;
    Var value;
};

// Every signal emitted on the signallers it is bound to, from any thread.
class Recorder {
public:
    // The connection keeps a bare pointer to this Recorder, which must therefore outlive every
    // emission on the signallers it is bound to.
    std::shared_ptr<Connection> connection() {
        return std::make_shared<DirectConnection>(Signal::ANY, [this](Var v, unsigned short id) {
            // These three ids are left out, so a test can compare the whole ids() list without
            // naming them.
            if (id == Signal::CONNECTED || id == Signal::DISCONNECTED || id == Signal::RETRY)
                return;
            std::lock_guard<std::mutex> lock(m);
            entries.push_back({id, v});
            changed.notify_all();
        });
    }
    std::vector<Sent> all() {
        std::lock_guard<std::mutex> lock(m);
        return entries;
    }
    std::vector<unsigned short> ids() {
        std::vector<unsigned short> out;
        for (const Sent& s : all())
            out.push_back(s.id);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m);
        entries.clear();
    }
    // The predicate is tested before the first wait, so signals that came earlier count. It runs
    // with m locked and must use its argument; calling all(), ids() or clear() of the same
    // Recorder there would deadlock. False means the limit passed.
    bool waitFor(const std::function<bool(const std::vector<Sent>&)>& pred,
                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, limit, [&] { return pred(entries); });
    }
    // At least n since the last clear(), not exactly n; further signals with this id do not make
    // it fail.
    bool waitCount(unsigned short id, std::size_t n) {
        return waitFor([&](const std::vector<Sent>& e) {
            std::size_t k = 0;
            for (const Sent& s : e)
                k += s.id == id;
            return k >= n;
        });
    }

private:
    std::mutex m;
    std::condition_variable changed;
    std::vector<Sent> entries;
};

// Payload builders.
inline Var paramRecord(short id, const Var& value) {
    return ParameterValueRecord(id, value).toVar();
}

// T cannot be deduced and is named by the caller. The kind is independent of it, so a mismatch can
// be built on purpose, such as a Pressure with kind TEMPERATURE_SP1.
template <class T> Var measured(Signal::MeasuredType::Kind_t kind, float value) {
    T v(value);
    v.setKind(kind);
    ByteBuf buf(64);
    ByteStream stream(&buf);
    stream << v;
    stream.flush();
    return Var(buf);
}

// The code holds 7 from bit 28 up, the type from bit 20 and the number in the low 12 bits. A
// number above 0xFFF is cut: 0x1021 becomes 0x021.
inline EventMsg event(EventMsg::MessageType type, unsigned number) {
    const EventMsg::Code code =
        (7u << 28) | (static_cast<unsigned>(type) << 20) | (number & 0xFFFu);
    return EventMsg(TimeStamp(), GpsLocation(0, 0, 0, 0), code);
}

inline Var eventVar(EventMsg::MessageType type, unsigned number) {
    ByteBuf buf(128);
    ByteStream stream(&buf);
    stream << event(type, number);
    stream.flush();
    return Var(buf);
}

// An ActiveEventList: u16 count, then the events.
inline Var eventList(const std::vector<EventMsg>& events) {
    // 128 bytes for each event and 128 more, so that even an empty list has room for its count.
    ByteBuf buf(128 * (events.size() + 1));
    ByteStream stream(&buf);
    // Low byte first. The high byte is fixed at 0, so the count is right up to 255 events; 256
    // would be written as 0. An empty list is just two zero bytes.
    const unsigned char count[2] = {static_cast<unsigned char>(events.size()), 0};
    stream.write(reinterpret_cast<const char*>(count), 2);
    for (const EventMsg& e : events)
        stream << e;
    stream.flush();
    return Var(buf);
}

// The value of a USER_ZEZ_DB_SET_EDIT record as "id=value-text".
inline std::string recordText(const Var& v) {
    // A value that does not parse gives "bad" instead of an exception, so a comparison fails with
    // readable text. Parameter 610 set to true gives "610=True".
    ParameterValueRecord r;
    if (ParameterValueRecord::parse(v, r) != ParameterValueRecord::Status::Ok)
        return "bad";
    return std::to_string(r.id) + "=" + r.value.toStringType();
}

// Stands in for the controller's panel server on "/tmp/cnt_lcp_sock" (below the sysroot):
// one peer at a time; records what the peer sends and sends it signals.
class FakeController {
public:
    // The new-client handler is bound before the server runs, so no connection can come in without
    // it.
    FakeController() {
        server.bind(std::make_shared<DirectConnection>(
            Signal::SERVER_NEW_CLIENT, [this](Var v, unsigned short) {
                auto p = std::make_shared<SocketClient>(dispatcher, -1, &pool);
                // Bound before the socket is attached: the link sends its status as soon as it is
                // connected, and a later bind could miss it.
                p->bind(received.connection());
                p->connectSocket(v.toInt32Type());
                std::lock_guard<std::mutex> lock(m);
                // The previous peer, null the first time, is kept until this object ends instead
                // of being released inside the server's handler. The new one is published only
                // after connectSocket, so waitPeer and send never see it half set up.
                old.push_back(peer);
                peer = p;
                connected.notify_all();
            }));
        server.runLocal("/tmp/cnt_lcp_sock");
        // A barrier: the empty call is waited for, so work posted to the dispatcher before it is
        // done when the constructor returns. The ControllerLink fixture allows no retries and
        // needs the server ready at its first attempt.
        dispatcher->invokeAsync([](Var, unsigned short) {},
                                Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    // close() runs on a copy of the pointer, outside the lock, so nothing it triggers can block on
    // m.
    ~FakeController() {
        std::shared_ptr<SocketClient> p;
        {
            std::lock_guard<std::mutex> lock(m);
            p = peer;
        }
        if (p)
            p->close();
    }
    // peer is never set back to null, so once a client has connected this returns true at once,
    // even if that client has gone.
    bool waitPeer() {
        std::unique_lock<std::mutex> lock(m);
        return connected.wait_for(lock, 10s, [&] { return peer != nullptr; });
    }
    // False if no peer has connected yet or the write fails; tests assert the result. As in the
    // destructor, the lock is not held during the call.
    bool send(unsigned short id, const Var& value) {
        std::shared_ptr<SocketClient> p;
        {
            std::lock_guard<std::mutex> lock(m);
            p = peer;
        }
        return p && p->write(id, value);
    }

    Recorder received;

private:
    TimerPool pool; // never started
    std::shared_ptr<SocketDispatcher> dispatcher = std::make_shared<SocketDispatcher>();
    // Built from dispatcher and pool, which must stay declared above it. Members are destroyed in
    // reverse order, so the clients in peer and old are released first and received goes last.
    SocketServer server{dispatcher, &pool};
    std::mutex m;
    std::condition_variable connected;
    std::shared_ptr<SocketClient> peer;
    std::vector<std::shared_ptr<SocketClient>> old;
};

// A panel link on a fake model with every signal it sends recorded. Not connected: the link's
// requests go nowhere, and tests call its handlers directly.
class LinkTest : public ::testing::Test {
protected:
    // Builds the link from config (its model is set here) and routes the model's requests to it.
    void startLink(LcpAppIfConfig config = {}) {
        // Replaces any model the caller put in config. Neither init() nor start() is called, so
        // the request handler is installed here; without it the model's answer 239 to
        // getConnectionStatus would not reach the link.
        config.model = model;
        link = std::make_shared<LcpAppIf>(config);
        link->bind(sent.connection());
        model->setRequestHandler([this](int c, int v) { return link->lcpLibRequest(c, v); });
    }
    // link is null if a test never called startLink.
    void TearDown() override {
        if (link)
            link->shutdown();
    }

    std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
    std::shared_ptr<LcpAppIf> link;
    Recorder sent;
};

} // namespace pdtest
