/*
 * Gets one server to drop its models, over HTTP for two kinds and through a command-line tool for
 * the third, and turns whatever happens into one line for the user. The HTTP path asks for the
 * list of models, checks its shape, posts one unload request per loaded model and sorts the names
 * into unloaded and refused, from which the closing line is worded. One Asker carries a server's
 * requests, and its deadline is fixed when it is built, so a slow list leaves less time for the
 * unloads after it. Transport failures travel as text inside an Answer, and a refused model does
 * not stop the next from being asked.
 */
#include "vorlix/unload/UnloadAsk.hpp"

#include "VorlixCore/system/SearchPath.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlix::checker::UnloadAsk {
namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// Whole seconds are written as seconds and the rest stay in milliseconds, so no bound is rounded:
// 20000 gives "20 s", 1500 gives "1500 ms".
std::string seconds(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms) + " ms";
}

// Either `answered` is set and `status` holds the HTTP code, or `failure` holds the reason. Check
// `answered` first: a transfer that broke off may have left part of an answer in `body`.
struct Answer {
    // An HTTP answer came, whatever its status.
    bool answered = false;
    int status = 0;
    std::string body{};
    // Why there is no answer.
    std::string failure{};
};

// These deleters let std::unique_ptr own libcurl's C objects, so that the early returns in send()
// free what was made so far.
struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the transfer's callbacks see of it.
struct Transfer {
    // Points at the Answer that send() is filling, so both must outlive the transfer.
    std::string* body = nullptr;
    // Held at the present while the connection is being made, then moved on by whatever arrives;
    // send() measures the server's silence from here.
    Steady::time_point lastByte{};
    // Tells send() that the transfer was ended from this side, which libcurl's own result would
    // show just as a write error.
    bool tooLarge = false;
};

// libcurl hands over size * count bytes without a closing NUL, in pieces of its own choosing. A
// piece that would pass the cap is refused whole: with 1,048,000 bytes held, another 1,000 would
// make 1,049,000, more than 1,048,576, so none of it is appended.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.lastByte = Steady::now();
    if (transfer.body->size() + length > maxAnswerBytes) {
        // Returning less than was given ends the transfer.
        transfer.tooLarge = true;
        return 0;
    }
    transfer.body->append(data, length);
    return length;
}

// The headers themselves are not kept; they count as a sign of life, so the read time-out does not
// strike between the status line and the body. Returning a different length would make libcurl
// fail the transfer.
std::size_t onHeader(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->lastByte = Steady::now();
    return size * count;
}

// One server's requests, sharing one deadline.
class Asker {
public:
    // The clock for all of the server's requests starts here, not at the first request, so build
    // the object just before using it.
    Asker(const UnloadServers::Endpoint& endpoint, const Unload::Bounds& bounds)
        : endpoint_(endpoint), bounds_(bounds), deadline_(Steady::now() + bounds.perServer) {
        // libcurl's global set-up must be done before the first handle is made; the once_flag
        // keeps it to a single run per process even if several threads build an Asker.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    Answer get(const std::string& path) { return send("GET", path, {}); }
    Answer post(const std::string& path, const json& body) {
        return send("POST", path, body.dump());
    }

private:
    // libcurl bounds the connection and the whole request; the read time-out (no byte for that
    // long once connected) is kept by the loop here, since libcurl's own low-speed limit counts
    // whole seconds.
    Answer send(const std::string& method, const std::string& path, const std::string& body) {
        Answer answer;
        // What is left shrinks from request to request: with 20 s per server and 15 s already
        // spent, this one gets 5 s.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Steady::now());
        // Must come before the options below, since libcurl reads a time-out of 0 as "no limit".
        // When a long list uses up the time, the models still to be asked fail here at once,
        // without touching the network.
        if (left.count() <= 0) {
            answer.failure = inAll();
            return answer;
        }
        std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
        std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
        if (!easy || !multi) {
            answer.failure = "the HTTP client could not start";
            return answer;
        }
        CURL* e = easy.get();
        const bool v6 = endpoint_.host.find(':') != std::string::npos;
        const std::string url = "http://" + (v6 ? "[" + endpoint_.host + "]" : endpoint_.host) +
                                ":" + std::to_string(endpoint_.port) + path;
        // The callbacks get the address of this local, and body bytes land directly in `answer`;
        // both live until the transfer has been removed from the multi handle.
        Transfer transfer{&answer.body, Steady::now(), false};
        std::unique_ptr<curl_slist, ListFree> headers;
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // Plain HTTP to the address the server listens on, and nothing else: no other scheme,
        // no redirect, no proxy from the environment (the server is on this machine or the one
        // its own settings name).
        if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http") != CURLE_OK ||
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http") != CURLE_OK) {
            // A libcurl older than 7.85 cannot be held to plain HTTP; it is not used at all.
            answer.failure = "the HTTP client cannot be limited to http";
            return answer;
        }
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        // Keeps libcurl from using signals for its time-outs, which would affect the whole
        // process.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // The connection may not outlast the server's remaining time: with a connect bound of 1000
        // ms and 400 ms left, it gets 400. describe() compares the same two numbers to tell which
        // bound struck.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(bounds_.connect, left).count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // Stops an answer whose announced length is over the cap before its body is read; onBody
        // catches those that announce no length.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswerBytes));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
        if (method == "POST") {
            headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
            // A header name with nothing after the colon takes the header out, so libcurl does not
            // hold back the body waiting for a "100 Continue". release() hands the list to the
            // append call, which returns its head for reset() to own again.
            headers.reset(curl_slist_append(headers.release(), "Expect:"));
            // libcurl keeps this pointer without copying the text, so `body` must stay alive and
            // unchanged until the loop below is over. Setting it is also what makes the request a
            // POST.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        }

        curl_multi_add_handle(multi.get(), e);
        bool readTimedOut = false;
        std::optional<CURLcode> done;
        // The multi interface is used for a single transfer because it gives control back between
        // steps, which is what lets the silence be measured here. The loop ends on a result, on no
        // running transfer, or on a silence longer than the read bound.
        for (;;) {
            int running = 0;
            curl_multi_perform(multi.get(), &running);
            int queued = 0;
            // The queue is emptied before `running` is looked at: a transfer that has just ended
            // has its result here while the count is already 0.
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    done = message->data.result;
                }
            }
            if (done || running == 0) {
                break;
            }
            // This time stays 0 until the connection is made, so it doubles as a "connected yet"
            // test.
            curl_off_t connected = 0;
            curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
            const Steady::time_point now = Steady::now();
            if (connected == 0) {
                // The read clock starts once the connection stands.
                transfer.lastByte = now;
            } else if (now - transfer.lastByte > bounds_.read) {
                readTimedOut = true;
                break;
            }
            // Wakes up when the socket has something or after 20 ms, so a read bound of 5 s is
            // noticed roughly 20 ms late at worst.
            curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
        }
        // The easy handle has to leave the multi handle before either is freed. It can still be
        // asked for its connect time and status afterwards, as the code below does.
        curl_multi_remove_handle(multi.get(), e);

        // The order of these tests matters. A refusal by onBody reaches us as a general write
        // error, so `tooLarge` is asked first; a read time-out leaves `done` empty, so it must be
        // told apart before the `!done` case. The fallback value only spares a second look at the
        // optional.
        const CURLcode result = done.value_or(CURLE_OK);
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            answer.failure =
                "its answer was larger than " + std::to_string(maxAnswerBytes / (1 << 20)) + " MiB";
        } else if (readTimedOut) {
            answer.failure = "timed out or closed before answering";
        } else if (!done) {
            answer.failure = "the request ended unexpectedly";
        } else if (result != CURLE_OK) {
            answer.failure = describe(e, result, left);
        } else {
            // libcurl writes a long through this pointer, hence the separate variable. A 404 or
            // 500 counts as answered too; the callers judge the status.
            long status = 0;
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
            answer.answered = true;
            answer.status = static_cast<int>(status);
        }
        return answer;
    }

    // Names the whole budget per server, not the part of it this request had left, since earlier
    // requests spent the rest.
    std::string inAll() const {
        return "no answer within " + seconds(bounds_.perServer) + " in all";
    }

    // `left`: what remained of the server's time when the request began.
    std::string describe(CURL* easy, CURLcode result, std::chrono::milliseconds left) const {
        switch (result) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            return "no connection";
        // With no connection made, the connect bound struck if it was the smaller one: 1000 ms
        // against 20000 left gives "no connection within 1 s". Against 400 left, the server's
        // whole time had run out instead.
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
            // Once connected only the whole request's bound is libcurl's to keep.
            return connected == 0 && bounds_.connect < left
                       ? "no connection within " + seconds(bounds_.connect)
                       : inAll();
        }
        // Worded like the read time-out in send(), so a server that hangs up and one that falls
        // silent read the same to the user.
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return "timed out or closed before answering";
        case CURLE_SEND_ERROR:
            return "the request could not be sent";
        default:
            return curl_easy_strerror(result);
        }
    }

    UnloadServers::Endpoint endpoint_;
    Unload::Bounds bounds_;
    Steady::time_point deadline_;
};

// An empty list gives an empty text, and the separator goes in only from the second item on: "a",
// "b" gives "a, b".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

std::string models(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " model" : " models");
}

// What one unload request came to: empty when it worked.
std::string unloadFailure(const Answer& answer) {
    // The missing answer is tested first because its status is still 0, and the user would
    // otherwise read "HTTP 0" instead of the reason.
    if (!answer.answered) {
        return answer.failure;
    }
    if (answer.status != 200) {
        return "HTTP " + std::to_string(answer.status);
    }
    return {};
}

// "unloaded 2 models (a, b)", with the ones that would not go after it.
std::string summary(const std::vector<std::string>& unloaded,
                    const std::vector<std::string>& refused, std::size_t skipped) {
    std::string line;
    // Entries in `refused` already carry their reason, so two unloaded and one refused give
    // "unloaded 2 of 3 models (a, b); not c: HTTP 404". Both callers return before this when
    // nothing is loaded, so the two lists are not both empty.
    if (refused.empty()) {
        line = "unloaded " + models(unloaded.size()) + " (" + joined(unloaded) + ")";
    } else if (unloaded.empty()) {
        line = "could not unload " + models(refused.size()) + " (" + joined(refused) + ")";
    } else {
        line = "unloaded " + std::to_string(unloaded.size()) + " of " +
               models(unloaded.size() + refused.size()) + " (" + joined(unloaded) + "); not " +
               joined(refused);
    }
    // With 70 models loaded and the cap at 64, this adds "; 6 models more not asked".
    if (skipped > 0) {
        line += "; " + models(skipped) + " more not asked";
    }
    return line;
}

// A missing key and a value of another type both come back empty, so the callers need a single
// test for "no usable text".
std::string stringAt(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The names of Ollama's loaded models; none when the answer is not such a list.
std::optional<std::vector<std::string>> ollamaLoaded(const std::string& body) {
    // The last argument turns exceptions off: text that is not JSON yields a discarded value,
    // which is not an object and leaves by the next test.
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    auto list = parsed.find("models");
    // `{}` and `{"models": null}` count as an empty list, while an object with other keys, such as
    // `{"error": "x"}`, gives nullopt, so that an error is not reported as "nothing loaded".
    if (list == parsed.end() || list->is_null()) {
        // Some versions leave the list out when nothing is loaded.
        return list == parsed.end() && !parsed.empty() ? std::nullopt
                                                       : std::optional(std::vector<std::string>());
    }
    if (!list->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const json& entry : *list) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
        // "model" stands in when "name" is missing. One entry with neither rejects the whole list,
        // rather than leaving a loaded model out of the count.
        std::string name = stringAt(entry, "name");
        if (name.empty()) {
            name = stringAt(entry, "model");
        }
        if (name.empty()) {
            return std::nullopt;
        }
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace

// `reached` is false for as long as the list cannot be had or read. Once it is read, `reached`
// stays true even if every unload fails, and the third field tells whether a model was dropped.
Outcome ollama(const UnloadServers::Endpoint& endpoint, const Unload::Bounds& bounds) {
    const std::string name = "Ollama";
    const std::string where = " on " + endpoint.text();
    Asker asker(endpoint, bounds);
    Answer listed = asker.get("/api/ps");
    if (!listed.answered) {
        return {false, name + ": did not answer" + where + " (" + listed.failure + ")"};
    }
    if (listed.status != 200) {
        return {false, name + ": answered HTTP " + std::to_string(listed.status) + where +
                           " when asked for its loaded models"};
    }
    std::optional<std::vector<std::string>> loaded = ollamaLoaded(listed.body);
    if (!loaded) {
        return {false, name + ": answered" + where +
                           " with something other than its list of loaded models"};
    }
    if (loaded->empty()) {
        return {true, name + ": nothing loaded"};
    }
    const std::size_t asked = std::min(loaded->size(), maxModels);
    std::vector<std::string> unloaded;
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < asked; ++i) {
        const std::string& model = (*loaded)[i];
        // No prompt and a keep-alive of zero: the server drops the model at once.
        std::string failure =
            unloadFailure(asker.post("/api/generate", {{"model", model}, {"keep_alive", 0}}));
        // A failure is noted with its reason and the loop goes on, so one stubborn model does not
        // keep the others loaded.
        if (failure.empty()) {
            unloaded.push_back(model);
        } else {
            refused.push_back(model + ": " + failure);
        }
    }
    return {true, name + ": " + summary(unloaded, refused, loaded->size() - asked),
            !unloaded.empty()};
}

Outcome llamaServer(const UnloadServers::Endpoint& endpoint, const Unload::Bounds& bounds) {
    // The address is part of the name because several of these servers can run at once, and their
    // lines must be told apart.
    const std::string name = "llama.cpp on " + endpoint.text();
    Asker asker(endpoint, bounds);
    Answer listed = asker.get("/models");
    if (!listed.answered) {
        return {false, name + ": did not answer (" + listed.failure + ")"};
    }
    const std::string single = name + ": runs a single model, which it cannot unload without "
                                      "stopping; left running";
    // No such path is taken to mean a server without a list of models, which counts as reached: it
    // did answer, and there is nothing to ask of it.
    if (listed.status == 404) {
        return {true, single};
    }
    if (listed.status == 401 || listed.status == 403) {
        return {false, name + ": refused to list its models (HTTP " +
                           std::to_string(listed.status) + "; it asks for an API key)"};
    }
    if (listed.status != 200) {
        return {false, name + ": answered HTTP " + std::to_string(listed.status) +
                           " when asked for its models"};
    }
    const json parsed = json::parse(listed.body, nullptr, false);
    // find() is called just for an object; for anything else the end iterator stands in, and the
    // test below leaves before it is dereferenced.
    const auto data = parsed.is_object() ? parsed.find("data") : parsed.end();
    if (!parsed.is_object() || data == parsed.end() || !data->is_array()) {
        return {false, name + ": answered with something other than its list of models"};
    }
    bool router = false;
    std::vector<std::string> loaded;
    for (const json& entry : *data) {
        const std::string id = entry.is_object() ? stringAt(entry, "id") : std::string();
        if (id.empty()) {
            return {false, name + ": answered with something other than its list of models"};
        }
        // Safe to look up, as an entry that is not an object has an empty id and has already left
        // above. One entry with a "status" object is enough to make this a router: "a" with value
        // "loaded" and "b" with "unloaded" give router = true and loaded = {a}.
        auto status = entry.find("status");
        if (status == entry.end() || !status->is_object()) {
            continue;
        }
        router = true;
        const std::string value = stringAt(*status, "value");
        if (value == "loaded" || value == "loading") {
            loaded.push_back(id);
        }
    }
    if (!router) {
        return {true, single};
    }
    if (loaded.empty()) {
        return {true, name + ": nothing loaded"};
    }
    const std::size_t asked = std::min(loaded.size(), maxModels);
    std::vector<std::string> unloaded;
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < asked; ++i) {
        std::string failure = unloadFailure(asker.post("/models/unload", {{"model", loaded[i]}}));
        if (failure.empty()) {
            unloaded.push_back(loaded[i]);
        } else {
            refused.push_back(loaded[i] + ": " + failure);
        }
    }
    return {true, name + ": " + summary(unloaded, refused, loaded.size() - asked),
            !unloaded.empty()};
}

Outcome lmStudio(const Subprocess::Environment& environment, const std::filesystem::path& home,
                 const Unload::Bounds& bounds) {
    const std::string name = "LM Studio";
    // The search path wins; the copy under the home directory is tried when that finds nothing and
    // a home is known.
    std::optional<std::filesystem::path> lms = SearchPath::findProgram("lms", environment);
    if (!lms && !home.empty() && SearchPath::isExecutableFile(home / ".lmstudio/bin/lms")) {
        lms = home / ".lmstudio/bin/lms";
    }
    if (!lms) {
        return {false, name + ": lms not found on the search path (nor in ~/.lmstudio/bin)"};
    }
    Subprocess::Options options;
    options.environment = environment;
    options.maxOutputBytes = 64 * 1024;
    options.timeout = bounds.lms;
    const Subprocess::Result result = Subprocess::run(lms->string(), {"unload", "--all"}, options);
    // The tests run from "did not start" to "ended badly", and `exitStatus` is dereferenced only
    // after it is known to hold a value.
    if (!result.started) {
        return {false, name + ": " + lms->string() + " could not be started"};
    }
    if (result.timedOut) {
        return {false, name + ": lms unload --all did not finish within " + seconds(bounds.lms) +
                           " and was ended"};
    }
    if (!result.exitStatus) {
        return {false, name + ": lms unload --all ended by a signal"};
    }
    if (*result.exitStatus != 0) {
        return {false, name + ": lms unload --all failed (exit status " +
                           std::to_string(*result.exitStatus) + ")"};
    }
    // Its own first line says what it did; control characters (colours) are dropped.
    std::string said;
    // Without a newline the whole output is taken. The cast matters where char is signed: bytes
    // from 0x80 up, as in UTF-8 text, would be negative and be dropped as control characters. At
    // most 160 bytes are kept.
    for (char c : result.output.substr(0, result.output.find('\n'))) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && said.size() < 160) {
            said += c;
        }
    }
    // An exit status of 0 is the whole proof of success here, so `unloaded` is set without knowing
    // how many models there were.
    return {true,
            name + ": asked lms to unload every model" +
                (said.empty() ? std::string() : " (lms: " + said + ")"),
            true};
}

} // namespace vorlix::checker::UnloadAsk
