#include "Fernwick/FWUserTrace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "Fernwick/FWDES.h"
#include "Fernwick/FWDataOperate.h"
#include "Fernwick/FWExportFrame.h"
#include "Fernwick/FWMachineInfo.h"
#include "Fernwick/Fernwick.h"
#include "platform/CodePage.h"
#include "platform/HttpSend.h"
#include "platform/Json.h"
#include "platform/LocalTime.h"
#include "platform/Locale.h"
#include "platform/NamedMutex.h"
#include "platform/NoDestroy.h"
#include "platform/Thread.h"

namespace fw {

std::string TFWUserTrace::AsJson() const {
    const platform::CodePage& cp = *platform::AnsiCodePage();
    platform::JsonObject json;
    json.PutText(u"login_name", cp.ToWide(LoginName));
    json.PutText(u"target_product", cp.ToWide(TargetProduct));
    json.PutText(u"function_name", cp.ToWide(FunctionName));
    json.PutText(u"function_data", cp.ToWide(FunctionData));
    json.PutText(u"remarks", cp.ToWide(Remarks));
    json.PutText(u"pc_further_info", cp.ToWide(PcFurtherInfo));
    json.PutText(u"tags", cp.ToWide(Tags));
    json.PutText(u"mac_address", cp.ToWide(MacAddress));
    // Every character came from a text in the code page, so this loses nothing.
    return cp.FromWide(json.AsJson());
}

std::string TFWUserTrace::BuildUploadUrl(const TFWSettings& settings) const {
    // A relative address would reach a worker that can post it nowhere.
    if (!IsValidServiceUrl(settings.ServiceUrl))
        throw std::invalid_argument("the collecting service address is not http://host[:port]");
    const std::string hex = EncryptText(AsJson(), settings.PayloadKey, settings.PayloadIV);
    std::string url;
    url.reserve(settings.ServiceUrl.size() + 48 + hex.size());
    url += settings.ServiceUrl;
    url += "/v1/do?data_security_level=";
    url += std::to_string(DataSecurityLevel);
    url += "&do_data=";
    url += hex;
    return url;
}

}  // namespace fw

// ---------------------------------------------------------------------------------------
// Registry writer and the export WriteHardWardID.

namespace fw {

void WriteRegistryString(std::string_view keyPath, std::string_view valueName, std::string_view value,
                         platform::RegistryRoot root) {
    platform::SetRegistryString(root, keyPath, valueName, value);
}

}  // namespace fw

extern "C" FERNWICK_API uint32_t WriteHardWardID(const char16_t* keyPath, const char16_t* valueName) {
    return fw::RunExport([&] {
        const std::string id = fw::GetMachineID();
        const std::string name = platform::WideToAnsi(fw::ExportText(valueName));
        const std::string path = platform::WideToAnsi(fw::ExportText(keyPath));
        fw::WriteRegistryString(path, name, id, platform::RegistryRoot::CurrentUser);
    });
}

// ---------------------------------------------------------------------------------------
// Upload worker and upload worker pool.

namespace fw {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FinishedWorker(const TFWUserTraceThread& worker) { return worker.Finished(); }
bool EndedWorker(const TFWUserTraceThread& worker) { return worker.Ended(); }
bool AnyWorker(const TFWUserTraceThread&) { return true; }

}  // namespace

TFWUserTraceThread::TFWUserTraceThread(TFWUserTraceThreadPool* Pool, std::string Url)
    : thread_(std::make_unique<platform::Thread>([this] { Run(); })),
      HttpClient(std::make_unique<platform::THTTPSend>()),
      Cache(std::make_unique<TFWDataOperate>()),
      Pool(Pool) {
    UploadUrl = std::move(Url);
    HttpClient->SetReadTimeout(kReadTimeoutMs);
}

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
    // list, and the pool lock, held here, orders the two.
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
        if (keepUnbegun_.load()) Cache->SaveTrace(UploadUrl);
        finished_.store(true);
        finished_.notify_all();
    }
    bool removed = false;
    try {
        removed = Pool->RemoveThread(this);
    } catch (...) {
        // Still listed: an abort may reach the client, so it stays until the pool joins.
    }
    if (removed) HttpClient.reset();
    Cache.reset();  // closes the store; the shared cache lock stays
    ended_.store(true);
}

void TFWUserTraceThread::Execute() {
    try {
        PostTrace(*HttpClient, UploadUrl);
        if (HttpClient->ResultCode() == 200) {
            TFWUSerTraceArry traces;
            Cache->LoadTraces(traces);
            for (const TFWUserTraceInfo& trace : traces) {
                if (terminated_.load()) break;
                // A service that cannot be reached now cannot take the rest either: the entry
                // stays, and so does the rest, for the next replay. Going on would cost each
                // entry a connection time-out of the system's.
                if (!PostTrace(*HttpClient, trace.URL)) break;
                const int code = HttpClient->ResultCode();
                if (code == 200 || code == 500 || code == 400) Cache->DeleteTrace(trace.ID, trace.URL);
            }
        } else {
            Cache->SaveTrace(UploadUrl);
        }
    } catch (...) {
        // Nothing of a worker's failure reaches anyone; an undelivered upload survives only
        // as a cache entry.
    }
    finished_.store(true);
    finished_.notify_all();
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
        if (equals != std::string::npos && EqualsIgnoringCase(std::string_view(line).substr(0, equals), Name))
            return line.substr(equals + 1);
    }
    return std::nullopt;
}

std::optional<std::int32_t> TFWUserTraceThread::StrToInt32(std::string_view Text) {
    std::size_t i = 0;
    while (i < Text.size() && Text[i] == ' ') ++i;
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
    if (digits.empty()) return std::nullopt;
    if (hex) {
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
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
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

// The pool lock: the named lock, then the in-process mutex; given back in reverse.
class TFWUserTraceThreadPool::Holding {
public:
    explicit Holding(TFWUserTraceThreadPool& pool) : named_(pool.Lock_->Acquire()), local_(pool.listMutex_) {}
    // Gives the lock back; throws std::system_error when the named lock's release fails.
    void Release() {
        local_.unlock();
        named_.Release();
    }

private:
    platform::NamedMutex::Guard named_;
    std::unique_lock<std::mutex> local_;
};

TFWUserTraceThreadPool::TFWUserTraceThreadPool()
    : TFWUserTraceThreadPool(platform::NamedMutex::SessionFolder(), PoolDecimalSeparator(), platform::LocalNow()) {}

TFWUserTraceThreadPool::TFWUserTraceThreadPool(const std::filesystem::path& lockFolder, char decimalSeparator,
                                               const platform::LocalDateTime& now)
    : lockName_(PoolLockName(now, decimalSeparator)) {
    Lock_ = std::make_unique<platform::NamedMutex>(lockFolder, lockName_);
    // Taken once now, so that a lock that cannot be made fails the pool's creation.
    Lock_->Acquire().Release();
}

TFWUserTraceThreadPool::~TFWUserTraceThreadPool() {
    // The host is to wait for every upload before it releases the pool. If it did not, the
    // workers still running are aborted and awaited here, so none runs on in a library that
    // is about to go.
    AbortListed(true);
    JoinWorkers(&AnyWorker);
    std::error_code ec;
    std::filesystem::remove(Lock_->LockFilePath(), ec);
}

TFWUserTraceThread* TFWUserTraceThreadPool::NewThread() {
    // Threads that have ended wait only for their join; join them before they pile up.
    JoinWorkers(&EndedWorker);
    auto made = std::make_unique<TFWUserTraceThread>(this, std::string());
    TFWUserTraceThread* worker = made.get();
    {
        std::lock_guard guard(ownedMutex_);
        owned_.push_back(std::move(made));
    }
    bool listed = false;
    try {
        Holding holding(*this);
        Threads.push_back(worker);
        listed = true;
        holding.Release();
    } catch (...) {
        if (listed) {
            // Listed but the lock misbehaved: run it aborted, so it leaves the list and a
            // wait does not hang on it; the pool joins it later.
            worker->AbortThread();
            worker->Start();
        } else {
            std::unique_ptr<TFWUserTraceThread> unlisted;
            {
                std::lock_guard guard(ownedMutex_);
                const auto it = std::find_if(owned_.begin(), owned_.end(),
                                             [&](const auto& owned) { return owned.get() == worker; });
                unlisted = std::move(*it);
                owned_.erase(it);
            }
        }
        throw;
    }
    return worker;
}

bool TFWUserTraceThreadPool::RemoveThread(TFWUserTraceThread* Thread) {
    Holding holding(*this);
    const auto it = std::find(Threads.begin(), Threads.end(), Thread);
    if (it != Threads.end()) Threads.erase(it);
    holding.Release();
    return true;
}

void TFWUserTraceThreadPool::TerminateAll() noexcept { AbortListed(false); }

void TFWUserTraceThreadPool::AbortListed(bool forUnload) noexcept {
    try {
        Holding holding(*this);
        const std::size_t count = Threads.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (forUnload)
                Threads[i]->AbortForUnload();
            else
                Threads[i]->AbortThread();
        }
        holding.Release();
    } catch (...) {
    }
}

void TFWUserTraceThreadPool::WaitForAll() {
    try {
        Holding holding(*this);
        try {
            // Every other pool operation waits meanwhile; a worker sets Finished before it
            // asks for the lock to leave the list, so this never waits for the lock's holder.
            for (std::size_t i = Threads.size(); i-- > 0;) {
                Threads[i]->WaitUntilFinished();
                Threads.erase(Threads.begin() + static_cast<std::ptrdiff_t>(i));
            }
        } catch (...) {
        }
        holding.Release();
    } catch (...) {
        JoinWorkers(&FinishedWorker);
        throw;
    }
    // A finished worker may still be leaving the list (it needed the lock) or closing its
    // cache. Joined now, none of them runs library code once the wait returns.
    JoinWorkers(&FinishedWorker);
}

std::size_t TFWUserTraceThreadPool::UnjoinedWorkers() const {
    std::lock_guard guard(ownedMutex_);
    return owned_.size();
}

void TFWUserTraceThreadPool::JoinWorkers(bool (*which)(const TFWUserTraceThread&)) {
    std::vector<std::unique_ptr<TFWUserTraceThread>> leaving;
    {
        std::lock_guard guard(ownedMutex_);
        const auto firstLeaving = std::stable_partition(owned_.begin(), owned_.end(),
                                                        [&](const auto& worker) { return !which(*worker); });
        std::move(firstLeaving, owned_.end(), std::back_inserter(leaving));
        owned_.erase(firstLeaving, owned_.end());
    }
    // Joined outside every lock: a joined worker may still need the pool lock on its way out.
    for (auto& worker : leaving) worker->Join();
}

double OleDate(const platform::LocalDateTime& time) {
    using namespace std::chrono;
    const sys_days date{year{time.Year} / month{static_cast<unsigned>(time.Month)} /
                        day{static_cast<unsigned>(time.Day)}};
    const sys_days epoch{year{1899} / December / 30};
    const double days = static_cast<double>((date - epoch).count());
    const double milliseconds =
        ((time.Hour * 60.0 + time.Minute) * 60.0 + time.Second) * 1000.0 + time.Millisecond;
    return days + milliseconds / 86400000.0;
}

std::string FormatOleDate(double value, char separator) {
    // 15 significant digits, rounded; then written out in fixed notation.
    char scientific[64];
    std::snprintf(scientific, sizeof scientific, "%.14e", value);
    std::string_view text(scientific);
    std::string result;
    if (text.front() == '-') {
        result += '-';
        text.remove_prefix(1);
    }
    std::string digits;
    digits += text[0];
    const std::size_t exponentMark = text.find('e');
    digits += std::string(text.substr(2, exponentMark - 2));
    const int exponent = std::stoi(std::string(text.substr(exponentMark + 1)));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (digits == "0") return "0";

    std::string whole, fraction;
    if (exponent >= 0) {
        const std::size_t wholeDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= wholeDigits) {
            whole = digits + std::string(wholeDigits - digits.size(), '0');
        } else {
            whole = digits.substr(0, wholeDigits);
            fraction = digits.substr(wholeDigits);
        }
    } else {
        whole = "0";
        fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    result += whole;
    if (!fraction.empty()) {
        result += separator;
        result += fraction;
    }
    return result;
}

std::string PoolLockName(const platform::LocalDateTime& time, char separator) {
    return "ThreadPool" + FormatOleDate(OleDate(time), separator);
}

char PoolDecimalSeparator() {
    static const char separator = platform::DecimalSeparatorFromEnvironment();
    return separator;
}

}  // namespace fw

// ---------------------------------------------------------------------------------------
// The library's one usage record and one worker pool, and the upload exports.

namespace fw {
namespace {

std::mutex gSingletonMutex;  // creation of the two singletons
std::mutex gUserTraceMutex;  // one event's filling and address building at a time
platform::NoDestroy<std::unique_ptr<TFWUserTrace>> gUserTrace;
platform::NoDestroy<std::unique_ptr<TFWUserTraceThreadPool>> gPool;

}  // namespace

TFWUserTrace& GetUserTrace() {
    std::lock_guard lock(gSingletonMutex);
    if (!*gUserTrace) *gUserTrace = std::make_unique<TFWUserTrace>();
    return **gUserTrace;
}

std::mutex& UserTraceLock() { return gUserTraceMutex; }

TFWUserTraceThreadPool& GetUserTraceThreadPool() {
    std::lock_guard lock(gSingletonMutex);
    if (!*gPool) *gPool = std::make_unique<TFWUserTraceThreadPool>();
    return **gPool;
}

void StartUpload(const std::string& url) {
    TFWUserTraceThread* worker = GetUserTraceThreadPool().NewThread();
    // Registered now: it must be started whatever happens, or a wait would never end.
    worker->UploadUrl = url;
    worker->Start();
}

void InitUserTraceUnit() {
    std::lock_guard lock(gSingletonMutex);
    gUserTrace->reset();
    gPool->reset();
}

void DoneUserTraceUnit(bool inheritedFromParent) {
    std::unique_ptr<TFWUserTraceThreadPool> pool;  // released (aborted and joined) outside the lock
    std::lock_guard lock(gSingletonMutex);
    gUserTrace->reset();
    // In a copy made by fork the pool stays where it is, never destroyed: nothing of it runs
    // here, and its memory remains reachable.
    if (!inheritedFromParent) pool = std::move(*gPool);
}

}  // namespace fw

extern "C" FERNWICK_API uint32_t UploadUserTraceInfo(const char16_t* loginName, const char16_t* targetProduct,
                                                     const char16_t* functionName, const char16_t* functionData,
                                                     const char16_t* remarks, const char16_t* pcFurtherInfo,
                                                     const char16_t* tags) {
    return fw::RunExport([&] {
        using fw::ExportText;
        using platform::WideToAnsi;
        std::string url;
        {
            // The creation of the worker below opens the cache; it needs no record and runs
            // outside this lock, so host threads do not queue behind each other's file work.
            std::lock_guard lock(fw::UserTraceLock());
            fw::TFWUserTrace& record = fw::GetUserTrace();
            record.TargetProduct = WideToAnsi(ExportText(targetProduct));
            record.FunctionName = WideToAnsi(ExportText(functionName));
            record.FunctionData = WideToAnsi(ExportText(functionData));
            record.Remarks = WideToAnsi(ExportText(remarks));
            record.MacAddress = fw::GetMachineID();
            record.PcFurtherInfo = WideToAnsi(u"机器名称") + "=" + fw::GetComputerNameText() + "," +
                                   WideToAnsi(ExportText(pcFurtherInfo));
            record.LoginName = WideToAnsi(ExportText(loginName));
            record.Tags = WideToAnsi(ExportText(tags));
            url = record.BuildUploadUrl();
        }
        fw::StartUpload(url);
    });
}

extern "C" FERNWICK_API uint32_t WaitForUpLoadUserTraceLog(void) {
    return fw::RunExport([] { fw::GetUserTraceThreadPool().WaitForAll(); });
}

extern "C" FERNWICK_API uint32_t SetCacheFileName(const char16_t* fileName) {
    return fw::RunExport(
        [&] { fw::TFWDataOperate::SetCacheFileName(platform::WideToAnsi(fw::ExportText(fileName))); });
}

extern "C" FERNWICK_API uint32_t SetCacheItemMaxCount(int32_t count) {
    return fw::RunExport([&] { fw::TFWDataOperate::SetCacheItemMaxCount(count); });
}

extern "C" FERNWICK_API uint32_t TerminateUpLoadTraceLog(void) {
    return fw::RunExport([] { fw::GetUserTraceThreadPool().TerminateAll(); });
}
