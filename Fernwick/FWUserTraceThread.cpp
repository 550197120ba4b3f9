#include "Fernwick/FWUserTraceThread.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWUserTraceThreadPool.h"
#include "OrrinCommon/OrrinStrUtils.h"
#include "platform/CodePage.h"
#include "platform/HttpSend.h"
#include "platform/Json.h"
#include "platform/NamedMutex.h"
#include "platform/Thread.h"

namespace fw {
namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::atomic<int> gPostTimeLimitMs{TFWUserTraceThread::kPostTimeLimitMs};
std::atomic<int> gReplayTimeLimitMs{TFWUserTraceThread::kReplayTimeLimitMs};

// "<cache file name>.replay.lock" in the cache's folder.
std::unique_ptr<platform::NamedMutex> MakeReplayLock(const std::string& cacheFile) {
    const std::filesystem::path path(cacheFile);
    return std::make_unique<platform::NamedMutex>(path.parent_path(), path.filename().string() + ".replay");
}

}  // namespace

TFWUserTraceThread::TFWUserTraceThread(TFWUserTraceThreadPool* Pool, std::string Url)
    : thread_(std::make_unique<platform::Thread>([this] { Run(); })),
      HttpClient(std::make_unique<platform::THTTPSend>()),
      Cache(std::make_unique<TFWDataOperate>()),
      replayLock_(MakeReplayLock(Cache->FilePath())),
      Pool(Pool),
      replayTimeLimitMs_(ReplayTimeLimit()) {
    UploadUrl = std::move(Url);
    HttpClient->SetReadTimeout(kReadTimeoutMs);
    HttpClient->SetTotalTimeout(PostTimeLimit());
}

void TFWUserTraceThread::SetPostTimeLimit(int ms) { gPostTimeLimitMs.store(ms); }

int TFWUserTraceThread::PostTimeLimit() { return gPostTimeLimitMs.load(); }

void TFWUserTraceThread::SetReplayTimeLimit(int ms) { gReplayTimeLimitMs.store(ms); }

int TFWUserTraceThread::ReplayTimeLimit() { return gReplayTimeLimitMs.load(); }

TFWUserTraceThread::~TFWUserTraceThread() { Join(); }

void TFWUserTraceThread::Start() { thread_->Start(); }

void TFWUserTraceThread::Join() { thread_->Join(); }

void TFWUserTraceThread::WaitUntilFinished() const {
    // Blocks in the kernel instead of re-reading the flag in a loop; the worker notifies.
    for (bool finished = finished_.load(); !finished; finished = finished_.load()) finished_.wait(false);
}

void TFWUserTraceThread::AbortThread() {
    terminated_.store(true);
    // A listed worker still has its client: it lets the client go only after leaving the
    // list, and the list mutex, held here, orders the two.
    if (HttpClient) {
        HttpClient->SetMaxSendPiece(0);
        HttpClient->SetReadTimeout(0);
        HttpClient->Abort();
    }
}

void TFWUserTraceThread::AbortForUnload() {
    keepUnbegun_.store(true);  // before the mark, so a thread that sees the mark sees this
    AbortThread();
}

void TFWUserTraceThread::Run() {
    if (!terminated_.load()) {
        Execute();
    } else {
        try {
            if (keepUnbegun_.load()) Cache->SaveTrace(UploadUrl);
        } catch (...) {
        }
        finished_.store(true);
        finished_.notify_all();
    }
    // Out of the list (which cannot fail), no abort reaches the client any more.
    Pool->RemoveThread(this);
    HttpClient.reset();
    Cache.reset();  // closes the store and gives back its lock descriptor
    replayLock_.reset();
    ended_.store(true);
    // The last step with the library's locks and memory: a fork from now on finds this
    // thread idle, joined or not.
    atWork_.Done();
}

void TFWUserTraceThread::Execute() {
    bool delivered = false;
    try {
        PostTrace(*HttpClient, UploadUrl);
        delivered = HttpClient->ResultCode() == 200;
    } catch (...) {
        // A post cut short, by a memory shortage say, may or may not have reached the
        // service; delivery is at least once, so it is kept like any upload not known to be
        // delivered.
    }
    try {
        if (delivered) {
            Replay();
        } else {
            Cache->SaveTrace(UploadUrl);
        }
    } catch (...) {
        // Nothing of a worker's failure reaches anyone; an undelivered upload survives only
        // as a cache entry, or as the save's message that it gave up.
    }
    finished_.store(true);
    finished_.notify_all();
}

void TFWUserTraceThread::Replay() {
    // Without waiting: workers that all replayed at once would post every entry once each.
    // Entries stored while this replay runs wait for the next one.
    const std::optional<platform::NamedMutex::Guard> turn = replayLock_->TryAcquire();
    if (!turn) return;
    // Each post has its bound, but a service that answers every one slowly would still hold
    // the replay, and a host's wait, for entries x that bound: the replay as a whole has a
    // budget, after which it begins no post. What it did not post stays for the next one.
    const auto budgetEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(replayTimeLimitMs_);
    TFWUSerTraceArry traces;
    Cache->LoadTraces(traces);
    for (const TFWUserTraceInfo& trace : traces) {
        if (terminated_.load() || std::chrono::steady_clock::now() >= budgetEnd) break;
        // Delivered by an earlier replay of this process, which could not delete it: only
        // its deletion is tried again.
        if (TFWDataOperate::AwaitsDeletion(trace.ID, trace.URL)) {
            Cache->DeleteTrace(trace.ID, trace.URL);
            continue;
        }
        // A service that cannot be reached now, or that takes a post and then says
        // nothing, cannot take the rest either: the entry stays, and so does the rest, for
        // the next replay. Going on would cost each entry a time-out.
        if (!PostTrace(*HttpClient, trace.URL) || !HttpClient->FirstLineArrived()) break;
        const int code = HttpClient->ResultCode();
        if (code == 200 || code == 500 || code == 400) Cache->DeleteTrace(trace.ID, trace.URL);
        // Its status line came, so the status decides the entry; but a service that took
        // the post's whole bound to answer would take it again for every entry left.
        if (HttpClient->TotalTimeoutReached()) break;
    }
}

bool TFWUserTraceThread::PostTrace(platform::THTTPSend& Client, const std::string& Url) {
    Client.Clear();
    std::string Base, Query;
    SplitUrl(Url, Base, Query);
    Client.RequestBody() = PostBody(Query);
    return Client.HTTPMethod("POST", Base);
}

void TFWUserTraceThread::SplitUrl(const std::string& Url, std::string& Base, std::string& Query) {
    const std::size_t mark = Url.find('?');
    if (mark == std::string::npos) {
        Base.clear();
        Query = Url;
    } else {
        Base = Url.substr(0, mark);
        Query = Url.substr(mark + 1);
    }
}

void TFWUserTraceThread::QueryToLines(const std::string& Query, std::vector<std::string>& Lines) {
    Lines.clear();
    std::string text = Query;
    std::replace(text.begin(), text.end(), '&', '\n');
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            Lines.push_back(text.substr(start));
            break;
        }
        Lines.push_back(text.substr(start, end - start));
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
}

std::optional<std::string> TFWUserTraceThread::LineValue(const std::vector<std::string>& Lines,
                                                         std::string_view Name) {
    for (const std::string& line : Lines) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && orrin::SameTextIgnoringAsciiCase(std::string_view(line).substr(0, equals), Name))
            return line.substr(equals + 1);
    }
    return std::nullopt;
}

std::optional<std::int32_t> TFWUserTraceThread::StrToInt32(std::string_view Text) {
    std::size_t i = 0;
    while (i < Text.size() && Text[i] == ' ') ++i;
    const std::string_view signedText = Text.substr(i);
    bool negative = false;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
    std::string_view digits = Text.substr(i);
    bool hex = false;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        hex = true;
    } else if (!digits.empty() && (digits[0] == '$' || digits[0] == 'x' || digits[0] == 'X')) {
        digits.remove_prefix(1);
        hex = true;
    }
    if (!hex) return orrin::ReadDecimalInt32(signedText);
    if (digits.empty()) return std::nullopt;
    std::uint32_t pattern = 0;
    int significant = 0;
    for (const char c : digits) {
        const int value = HexDigitValue(c);
        if (value < 0) return std::nullopt;
        if (significant > 0 || value != 0) ++significant;
        if (significant > 8) return std::nullopt;
        pattern = pattern * 16 + static_cast<std::uint32_t>(value);
    }
    if (negative) pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
}

std::string TFWUserTraceThread::PostBody(const std::string& Query) {
    std::vector<std::string> Lines;
    QueryToLines(Query, Lines);
    std::int32_t level = 1;
    if (const std::optional<std::string> text = LineValue(Lines, "data_security_level"))
        level = StrToInt32(*text).value_or(1);
    platform::JsonObject json;
    json.PutInteger(u"data_security_level", level);
    json.PutText(u"do_data", platform::AnsiToWide(LineValue(Lines, "do_data").value_or(std::string())));
    // Every character came from a text in the code page, so the way through it loses nothing.
    return platform::AnsiToUtf8(platform::WideToAnsi(json.AsJson()));
}

}  // namespace fw
