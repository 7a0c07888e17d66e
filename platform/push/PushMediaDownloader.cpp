/*
 * Downloads media files on one worker thread that drives a curl multi handle. download() queues a
 * Job under the mutex, starts the worker on first use and wakes it; the worker starts the
 * transfer, follows redirects itself and streams the body through the inspector into a partial
 * file, which gets its final name only once complete. A Job has a single owner at each moment, and
 * destroying it releases its curl handle and partial file. State is shared by the downloader and
 * the worker, so it outlives whichever ends first. Completions run without the mutex held.
 */
#include "push/PushMediaDownloader.h"

#include "push/PushMediaInspector.h"

#include "foundation/NSUUID.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// openFile() names files with this prefix and prepareFolder() sweeps by it, so both must use the
// same one. Finished files are named without it and are not swept.
constexpr const char* kPartialPrefix = ".partial-";
// A redirect's own body is thrown away; past this much, the server is wasting our time.
constexpr std::size_t kMaximumRedirectBody = 64 * 1024;
// Leftovers of a process that died mid-download are removed once they are this old.
constexpr std::time_t kStalePartialAge = 3600;

void initialiseCurl()
{
    // Downloaders may be built on several threads, and curl_global_init is not thread-safe in
    // every libcurl.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string urlPath(const std::string& url)
{
    std::string path;
    if (CURLU* handle = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(handle, CURLUPART_PATH, &part, 0) == CURLUE_OK)
            path = part;
        curl_free(part);
        curl_url_cleanup(handle);
    }
    return path;
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped, and an
// interrupted call is repeated. On false, errno is still that of the failed write, which store()
// reports.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Failures that say the process or the machine ran short, not that the media was bad.
bool isShortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == ENOSPC || err == EDQUOT || err == EAGAIN;
}

// Rounds down to whole megabytes: 10485760 bytes gives "10 MB".
std::string megabytes(std::size_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MB";
}

// The content encodings to offer: those this libcurl decodes, of the ones whose decoders keep to a
// bounded window (a zstd frame may ask for a window of 128 MB).
// A literal, not a string: a worker may still start a transfer while the process exits.
const char* offeredEncodings()
{
    // Worked out once: the request header and the check in beginInspection() have to name the same
    // set.
    static const char* const offered = [] {
        const auto features = curl_version_info(CURLVERSION_NOW)->features;
        const bool zlib = (features & CURL_VERSION_LIBZ) != 0;
        const bool brotli = (features & CURL_VERSION_BROTLI) != 0;
        return zlib && brotli ? "gzip, deflate, br" : zlib ? "gzip, deflate" : brotli ? "br" : "";
    }();
    return offered;
}

// The Content-Encoding of the response just received, all its headers joined; "" without one.
std::string contentEncoding(CURL* easy)
{
    std::string encodings;
    curl_header* header = nullptr;
    // Starts at 1 so that the first lookup happens; the header found then gives the real count.
    // Two headers, "gzip" and "br", give "gzip, br".
    std::size_t amount = 1;
    for (std::size_t i = 0; i < amount; ++i) {
        if (curl_easy_header(easy, "Content-Encoding", i, CURLH_HEADER, -1, &header) != CURLHE_OK)
            break;
        amount = header->amount;
        encodings += (encodings.empty() ? "" : ", ") + std::string(header->value);
    }
    return encodings;
}

// The Location of the response just received, resolved against `base`; "" without one. For a
// transfer that failed, which libcurl gives no redirect target for.
std::string locationHeader(CURL* easy, const std::string& base)
{
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return {};
    std::string target;
    if (CURLU* handle = curl_url()) {
        char* resolved = nullptr;
        if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK && curl_url_set(handle, CURLUPART_URL, header->value, 0) == CURLUE_OK
            && curl_url_get(handle, CURLUPART_URL, &resolved, 0) == CURLUE_OK)
            target = resolved;
        curl_free(resolved);
        curl_url_cleanup(handle);
    }
    return target;
}

} // namespace

// One download, from request to completion. curl's callbacks and storeBytes hold its raw address,
// so it must stay where it was allocated; only the unique_ptr to it moves, from incoming_ to the
// worker's active map.
struct PushMediaDownloader::Job {
    Job(std::string u, PushURLPolicy p, Completion d) : url(std::move(u)), policy(p), done(std::move(d)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job()
    {
        // The handle must have left the multi handle by now, which is why transferEnded, eviction
        // and shutdown remove it before they let go of a started job.
        if (easy)
            curl_easy_cleanup(easy);
        discardFile();
    }

    void discardFile()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        // transferEnded clears tempPath after the rename, so destroying the job then leaves the
        // finished file alone.
        if (!tempPath.empty()) {
            ::unlink(tempPath.c_str());
            tempPath.clear();
        }
    }

    // Called from the write callback: false aborts the transfer with `abortReason`.
    bool accept(const std::uint8_t* data, std::size_t size);
    bool beginInspection();
    // Ends the body: true once the file holds all of the media the inspector kept.
    bool finishInspection();
    bool openFile();
    bool store(std::span<const std::uint8_t> bytes);
    // As abort(), for a failure of the system with errno `err`.
    bool abortShort(std::string reason, int err)
    {
        // abort() resets shortOfResources, so the flag can be set only after it.
        abort(std::move(reason));
        shortOfResources = isShortage(err);
        return false;
    }
    bool abort(std::string reason)
    {
        shortOfResources = false;
        abortReason = std::move(reason);
        return false;
    }
    // The inspector refused, or storing failed and already said why.
    bool refused()
    {
        if (abortReason.empty())
            abortReason = inspector.reason();
        return false;
    }

    // The hop in progress: each redirect replaces it, and the connection check and the path given
    // to the inspector both read it.
    std::string url;
    PushURLPolicy policy;
    Completion done;
    std::string folder;
    CURL* easy = nullptr;
    int redirectsLeft = 0;
    bool shortOfResources = false;
    std::uint64_t sequence = 0; // order of arrival: the oldest is the first to go when too many run
    // Fixed when download() is called, so time spent in the queue or on earlier hops is not given
    // back: of 25 s, a redirect arriving after 10 s leaves 15 s for the next transfer.
    Clock::time_point deadline;
    // Names both the partial and the final file, and is returned in the Result on success and on
    // failure.
    std::string identifier = NSUUID::UUID().hexString();
    std::string tempPath;
    int fd = -1;

    PushMediaInspector inspector;
    PushMediaInspector::Store storeBytes = [this](std::span<const std::uint8_t> bytes) { return store(bytes); };
    std::size_t redirectBody = 0;
    std::string abortReason;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// Gives the inspector what the headers claim about the body, so that it can refuse before a byte
// is stored. onHeader normally gets here first; accept() and finishInspection() call it only when
// the inspector has not begun.
bool PushMediaDownloader::Job::beginInspection()
{
    char* contentType = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::string encoding = contentEncoding(easy);
    const std::string path = urlPath(url);
    PushMediaInspector::Response response;
    response.contentType = contentType ? contentType : "";
    response.contentEncoding = encoding;
    response.offeredEncodings = offeredEncodings();
    // curl reports -1 for an unknown length. contentLength is then left unset, as the cast would
    // turn -1 into a huge size.
    if (length >= 0)
        response.contentLength = static_cast<std::uint64_t>(length);
    response.urlPath = path;
    return inspector.begin(response) || refused();
}

bool PushMediaDownloader::Job::finishInspection()
{
    if (!inspector.begun() && !beginInspection())
        return false;
    return inspector.finish(storeBytes) || refused();
}

bool PushMediaDownloader::Job::openFile()
{
    std::string path = folder + "/" + kPartialPrefix + identifier;
    // O_EXCL fails on a name that already exists, a link included, and 0600 keeps the file to this
    // user.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return abortShort("cannot create a file in the private folder: " + std::string(std::strerror(errno)), errno);
    // Set only after the open succeeded, so that after a failure discardFile() does not unlink a
    // file this job did not create.
    tempPath = std::move(path);
    return true;
}

bool PushMediaDownloader::Job::store(std::span<const std::uint8_t> bytes)
{
    // The file is created with the first bytes the inspector passes on, so a download refused
    // before that leaves no file behind.
    if (fd < 0 && !openFile())
        return false;
    if (!writeAll(fd, bytes.data(), bytes.size()))
        return abortShort("cannot write the media file: " + std::string(std::strerror(errno)), errno);
    return true;
}

bool PushMediaDownloader::Job::accept(const std::uint8_t* data, std::size_t size)
{
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code < 400) {
        // Redirect bodies are counted but not kept. A total of 65536 bytes still passes; one more
        // byte aborts.
        redirectBody += size;
        return redirectBody <= kMaximumRedirectBody || abort("redirect with an oversized body");
    }
    if (code < 200 || code >= 300)
        return abort("server answered HTTP " + std::to_string(code));
    if (!inspector.begun() && !beginInspection())
        return false;
    return inspector.take({data, size}, storeBytes) || refused();
}

namespace {

size_t onData(char* data, size_t size, size_t count, void* userdata)
{
    auto* job = static_cast<PushMediaDownloader::Job*>(userdata);
    const std::size_t bytes = size * count;
    // Any count other than the one curl passed makes it abort the transfer with a general write
    // error; transferEnded then reports the job's abortReason instead.
    return job->accept(reinterpret_cast<const std::uint8_t*>(data), bytes) ? bytes : 0;
}

// The blank line that ends a final answer's headers: the body is judged from here on.
size_t onHeader(char* data, size_t size, size_t count, void* userdata)
{
    auto* job = static_cast<PushMediaDownloader::Job*>(userdata);
    const std::size_t bytes = size * count;
    // curl calls this once for each header line. Only a bare CRLF or LF gets past the test, and
    // that marks the end of the headers.
    if (bytes > 2 || (bytes == 2 && data[0] != '\r') || (bytes == 1 && data[0] != '\n'))
        return bytes;
    long code = 0;
    curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers such as 100 and redirects end with a blank line too, but their bodies are
    // not media. The begun() test prevents a second start on the same answer.
    if (code < 200 || code >= 300 || job->inspector.begun())
        return bytes;
    return job->beginInspection() ? bytes : 0;
}

// Sockets are opened here so that a shortage of descriptors is told apart from a refused connection.
curl_socket_t onOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address)
{
    auto* job = static_cast<PushMediaDownloader::Job*>(userdata);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        job->abortShort("cannot open a connection: " + std::string(std::strerror(errno)), errno);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// curl calls this once connected but before it sends the request. The check uses the address
// actually reached, so a host name that resolves somewhere unexpected is stopped before the
// request goes out.
int onConnected(void* userdata, char* primaryIP, char*, int, int)
{
    auto* job = static_cast<PushMediaDownloader::Job*>(userdata);
    if (job->policy.permitsConnection(job->url, primaryIP ? primaryIP : ""))
        return CURL_PREREQFUNC_OK;
    job->abortReason = std::string("plain http reached ") + (primaryIP ? primaryIP : "?") + ", which is not a loopback address";
    return CURL_PREREQFUNC_ABORT;
}

} // namespace

// mutex_ guards incoming_, pending_ and stopping_. Once the worker runs, it alone drives multi_;
// other threads only call curl_multi_wakeup, which libcurl allows from any thread.
struct PushMediaDownloader::State {
    State(std::string folder, Options options) : folder_(std::move(folder)), options_(options)
    {
        initialiseCurl();
        multi_ = curl_multi_init();
        if (!multi_)
            throw std::runtime_error("curl_multi_init failed");
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 8L);
        // The wake-up needs two descriptors of its own; without them (few left) the worker must
        // look for new work and teardown often rather than sleep until curl's next timer.
        wakeable_ = curl_multi_wakeup(multi_) == CURLM_OK;
    }
    ~State() { curl_multi_cleanup(multi_); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void run();
    // Creates the folder (0700, ours, not a link) when missing; false with *error otherwise.
    bool prepareFolder(std::string* error);

    const std::string folder_;
    const Options options_;
    CURLM* multi_ = nullptr;
    bool wakeable_ = false;

    std::mutex mutex_;
    std::list<std::unique_ptr<Job>> incoming_;
    // Raised when a job is queued and lowered after its completion has returned, so a download
    // whose completion is still running counts as pending.
    std::size_t pending_ = 0;
    bool stopping_ = false;
    bool folderReady_ = false; // the worker's own
};

PushMediaDownloader::PushMediaDownloader(std::string folder, Options options)
    : state_(std::make_shared<State>(std::move(folder), options))
{
}

const std::string& PushMediaDownloader::folder() const
{
    return state_->folder_;
}

// Sets the flag, wakes the worker and waits for it to cancel its active transfers, then cancels
// what is still queued. A worker thread cannot join itself, hence the detach; its own reference to
// State keeps the mutex and the multi handle alive until run() returns.
PushMediaDownloader::~PushMediaDownloader()
{
    {
        std::lock_guard lock(state_->mutex_);
        state_->stopping_ = true;
    }
    curl_multi_wakeup(state_->multi_);
    if (worker_.joinable()) {
        // Torn down from inside one of its own completions: the worker winds down by itself.
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
    // Downloads that never reached the worker end here.
    std::list<std::unique_ptr<Job>> left;
    {
        // Emptied into a local list so that the completions below run with the mutex released.
        std::lock_guard lock(state_->mutex_);
        left.swap(state_->incoming_);
    }
    for (auto& job : left) {
        Result result;
        result.error = "download cancelled";
        result.identifier = job->identifier;
        if (job->done)
            job->done(std::move(result));
    }
}

std::size_t PushMediaDownloader::pending() const
{
    std::lock_guard lock(state_->mutex_);
    return state_->pending_;
}

// The completion runs on the worker thread, except when the downloader is stopping or no thread
// can be started: then it runs on the caller's thread before this returns.
void PushMediaDownloader::download(std::string url, PushURLPolicy policy, double timeout, Completion done)
{
    auto job = std::make_unique<Job>(std::move(url), policy, std::move(done));
    job->folder = state_->folder_;
    job->redirectsLeft = state_->options_.maximumRedirects;
    job->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    bool cancelled = false;
    int noThread = 0;
    {
        std::lock_guard lock(state_->mutex_);
        if (state_->stopping_) {
            cancelled = true;
        } else {
            state_->incoming_.push_back(std::move(job));
            ++state_->pending_;
            if (!worker_.joinable()) {
                try {
                    // The thread holds its own reference to State. It starts with the first
                    // download and stays joinable, so later calls find it running.
                    worker_ = std::thread([state = state_] { state->run(); });
                } catch (const std::system_error& e) {
                    // The lock has been held since the push, so the last entry is still this job;
                    // it is taken back because its completion has to be called below.
                    job = std::move(state_->incoming_.back());
                    state_->incoming_.pop_back();
                    --state_->pending_;
                    noThread = e.code().value();
                }
            }
        }
    }
    if (cancelled || noThread) {
        Result result;
        result.error = cancelled ? "download cancelled" : "cannot start the download thread: " + std::string(std::strerror(noThread));
        result.shortOfResources = noThread != 0;
        result.identifier = job->identifier;
        job->done(std::move(result));
        return;
    }
    // An idle worker may sleep for up to 60 s, so new work has to wake it.
    curl_multi_wakeup(state_->multi_);
}

// Called only by the worker, before each new job. Success is remembered; after a failure the next
// job tries the whole preparation again.
bool PushMediaDownloader::State::prepareFolder(std::string* error)
{
    if (folderReady_)
        return true;
    auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return false;
    };
    if (folder_.empty() || folder_[0] != '/') {
        *error = "the private folder is not an absolute path";
        return false;
    }
    // Creates each level in turn: /a/b/c makes /a, /a/b and /a/b/c. Levels that exist are
    // accepted, and the final pass, with no slash left, covers the whole path.
    for (std::size_t slash = folder_.find('/', 1); ; slash = folder_.find('/', slash + 1)) {
        const std::string part = folder_.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot create " + part);
        if (slash == std::string::npos)
            break;
    }
    struct stat st {};
    // lstat describes the entry itself, so a link to a folder fails the directory test below.
    if (::lstat(folder_.c_str(), &st) != 0)
        return fail("cannot inspect " + folder_);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        *error = "the private folder " + folder_ + " is a link, or not a folder of this user";
        return false;
    }
    // An existing folder keeps its old mode and mkdir is subject to the umask, so the mode is set
    // explicitly when it differs.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0)
        return fail("cannot make " + folder_ + " private");

    // Only tidying, so failing to open the folder is no error. Writing renews a file's
    // modification time, which spares a partial that another process is still filling: one last
    // written 3600 s ago stays, at 3601 s it goes.
    if (DIR* dir = ::opendir(folder_.c_str())) {
        const std::time_t now = std::time(nullptr);
        while (dirent* entry = ::readdir(dir)) {
            if (std::strncmp(entry->d_name, kPartialPrefix, std::strlen(kPartialPrefix)) != 0)
                continue;
            struct stat leftover {};
            const std::string path = folder_ + "/" + entry->d_name;
            if (::lstat(path.c_str(), &leftover) == 0 && S_ISREG(leftover.st_mode) && now - leftover.st_mtime > kStalePartialAge)
                ::unlink(path.c_str());
        }
        ::closedir(dir);
    }
    folderReady_ = true;
    return true;
}

// Each round takes the queued jobs, starts them, lets curl make progress, settles the transfers
// that ended and then waits. Completions run on this thread, so a slow one holds up the other
// downloads.
void PushMediaDownloader::State::run()
{
    CURLM* multi = multi_;
    // Keyed by the same pointer that CURLOPT_PRIVATE carries, which leads from a curl message back
    // to the job's owner.
    std::unordered_map<Job*, std::unique_ptr<Job>> active;
    std::uint64_t sequence = 0;

    auto finish = [&](std::unique_ptr<Job> job, Result result) {
        result.identifier = job->identifier;
        Completion done = std::move(job->done);
        job.reset(); // the handle and any partial file go before the completion runs
        if (done) {
            try {
                done(std::move(result));
            } catch (...) {
                // A completion that throws must not take the worker, and every other download, down.
            }
        }
        // Locked only now, so that a completion may itself call download() or pending() without
        // deadlock.
        std::lock_guard lock(mutex_);
        --pending_;
    };
    auto fail = [&](std::unique_ptr<Job> job, std::string reason) {
        Result result;
        result.error = std::move(reason);
        result.shortOfResources = job->shortOfResources;
        finish(std::move(job), std::move(result));
    };
    // The reason is read before the job is handed over.
    auto failAborted = [&](std::unique_ptr<Job> job) {
        std::string reason = job->abortReason;
        fail(std::move(job), std::move(reason));
    };
    auto remainingMs = [](const Job& job) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(job.deadline - Clock::now()).count();
    };
    // Serves the first URL and every redirect target. The handle and its fixed options are set up
    // once; only the URL and the time limits change per hop. On false the caller still owns the
    // job and reports its abortReason.
    auto startTransfer = [&](Job& job) -> bool {
        const long long ms = remainingMs(job);
        // curl reads a timeout of 0 as no limit, so a spent deadline has to be caught here.
        if (ms <= 0)
            return job.abort("download timed out");
        if (!job.easy) {
            job.easy = curl_easy_init();
            if (!job.easy)
                return job.abortShort("cannot start a transfer", ENOMEM);
            CURL* e = job.easy;
            curl_easy_setopt(e, CURLOPT_PRIVATE, &job);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onData);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &job);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &job);
            curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onConnected);
            curl_easy_setopt(e, CURLOPT_PREREQDATA, &job);
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job.errorBuffer);
            // Keeps libcurl from using signals for timeouts, which do not suit a process with
            // several threads.
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            // Redirects are followed here, one at a time, so each target is checked like the first URL.
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(PushMediaType::largestSize()));
            // libcurl decodes what it offered, so the inspector sees decoded bytes; a body in any
            // other encoding is refused when its headers end, before any decoder runs.
            if (*offeredEncodings())
                curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, offeredEncodings());
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &job);
            // Loopback hosts bypass any proxy set in the environment; otherwise onConnected would
            // see the proxy's address instead of the loopback one.
            curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
            curl_easy_setopt(e, CURLOPT_USERAGENT, "VexoPush/1");
        }
        curl_easy_setopt(job.easy, CURLOPT_URL, job.url.c_str());
        curl_easy_setopt(job.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
        // Connecting gets at most 10 s, or what is left if that is less: 25000 ms left gives
        // 10000, 4000 ms left gives 4000.
        curl_easy_setopt(job.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(ms, 10'000)));
        if (curl_multi_add_handle(multi, job.easy) != CURLM_OK)
            return job.abortShort("cannot start a transfer", ENOMEM);
        return true;
    };
    // Settles a job already taken out of the active map: it fails, goes back into the map for the
    // next hop of a redirect, or ends with a finished file.
    auto transferEnded = [&](std::unique_ptr<Job> job, CURLcode code) {
        // The handle has to leave the multi handle first, both to be freed with the job and to be
        // added again for a redirect.
        curl_multi_remove_handle(multi, job->easy);
        long status = 0;
        curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &status);
        // A redirect's body is thrown away unread: one its encoding cannot decode changes nothing.
        const bool redirect = status >= 300 && status < 400;
        std::string undecodedRedirect;
        // The test for an empty abortReason keeps a transfer that a callback stopped, for example
        // over an oversized redirect body, a failure.
        if (redirect && code == CURLE_BAD_CONTENT_ENCODING && job->abortReason.empty()
            && !(undecodedRedirect = locationHeader(job->easy, job->url)).empty())
            code = CURLE_OK;
        if (code != CURLE_OK) {
            // A callback's own reason comes first, as curl knows only that a callback stopped the
            // transfer.
            std::string reason = job->abortReason;
            if (reason.empty())
                reason = code == CURLE_OPERATION_TIMEDOUT ? "download timed out"
                    : code == CURLE_FILESIZE_EXCEEDED    ? "media is over the " + megabytes(PushMediaType::largestSize()) + " limit"
                    : code == CURLE_BAD_CONTENT_ENCODING ? PushMediaInspector::undecodable(contentEncoding(job->easy), job->errorBuffer)
                    : job->errorBuffer[0]                ? std::string(job->errorBuffer)
                                                         : std::string(curl_easy_strerror(code));
            return fail(std::move(job), std::move(reason));
        }
        if (redirect) {
            char* location = undecodedRedirect.empty() ? nullptr : undecodedRedirect.data();
            // With redirect following off, curl gives here the absolute URL it would have gone to.
            if (!location)
                curl_easy_getinfo(job->easy, CURLINFO_REDIRECT_URL, &location);
            if (!location)
                return fail(std::move(job), status == 304 ? "server answered HTTP 304"
                                                          : "redirect (HTTP " + std::to_string(status) + ") without a target");
            // With 3 allowed, three redirects pass and leave 2, 1 and 0; the fourth finds 0 and
            // fails.
            if (job->redirectsLeft-- <= 0)
                return fail(std::move(job), "too many redirects");
            std::string reason;
            if (!job->policy.permits(location, &reason))
                return fail(std::move(job), "redirect refused: " + reason);
            // Copied before startTransfer reuses the handle, because location may point to memory
            // that the handle owns.
            job->url = location;
            job->inspector = PushMediaInspector();
            job->redirectBody = 0;
            if (!startTransfer(*job))
                return failAborted(std::move(job));
            // The key is read first, as the order in which call arguments are evaluated is not
            // fixed and the move could empty job before get(). The job keeps its sequence, so a
            // redirect does not make it younger for eviction.
            Job* key = job.get();
            active.emplace(key, std::move(job));
            return;
        }
        if (status < 200 || status >= 300)
            return fail(std::move(job), "server answered HTTP " + std::to_string(status));
        if (!job->finishInspection())
            return failAborted(std::move(job));
        // Data reaches the disk before the file gets its final name. exchange() sets fd to -1
        // before close() runs, so a failed close is not repeated by the destructor; after a failed
        // fsync, fd is still set and the destructor closes it.
        if (::fsync(job->fd) != 0 || ::close(std::exchange(job->fd, -1)) != 0) {
            job->abortShort("cannot finish the media file: " + std::string(std::strerror(errno)), errno);
            return failAborted(std::move(job));
        }
        std::string finalPath = job->folder + "/" + job->identifier + "." + std::string(job->inspector.type()->extension);
        // Both names are in the same folder, so the rename is one step and the final name does not
        // show a half-written file.
        if (::rename(job->tempPath.c_str(), finalPath.c_str()) != 0)
            return fail(std::move(job), "cannot finish the media file: " + std::string(std::strerror(errno)));
        job->tempPath.clear();
        Result result;
        result.path = std::move(finalPath);
        result.type = job->inspector.type();
        finish(std::move(job), std::move(result));
    };

    while (true) {
        std::list<std::unique_ptr<Job>> fresh;
        {
            std::lock_guard lock(mutex_);
            // Tested before the queue is taken: jobs still waiting stay in incoming_ for the
            // downloader's destructor to cancel.
            if (stopping_)
                break;
            fresh.swap(incoming_);
        }
        for (auto& job : fresh) {
            std::string error;
            if (!prepareFolder(&error)) {
                job->shortOfResources = isShortage(errno);
                fail(std::move(job), std::move(error));
                continue;
            }
            if (!startTransfer(*job)) {
                failAborted(std::move(job));
                continue;
            }
            job->sequence = ++sequence;
            // The new job is not in the map yet, so it cannot be the one evicted. With a limit of
            // 4 and 4 active, a fifth pushes out the lowest sequence. The empty() test protects
            // the use of min_element's result when the limit is 0.
            if (!active.empty() && active.size() >= options_.maximumTransfers) {
                auto oldest = std::min_element(active.begin(), active.end(),
                                               [](const auto& a, const auto& b) { return a.second->sequence < b.second->sequence; });
                std::unique_ptr<Job> evicted = std::move(oldest->second);
                active.erase(oldest);
                curl_multi_remove_handle(multi, evicted->easy);
                fail(std::move(evicted), "download cancelled: too many downloads at once");
            }
            Job* key = job.get();
            active.emplace(key, std::move(job));
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Job* key = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&key));
            // Copied out, because curl's message does not outlive the curl_multi_remove_handle
            // call in transferEnded.
            const CURLcode code = message->data.result;
            auto it = active.find(key);
            if (it == active.end())
                continue;
            std::unique_ptr<Job> job = std::move(it->second);
            active.erase(it);
            transferEnded(std::move(job), code);
        }
        // curl shortens the wait for its own timers; new work and teardown wake it at once.
        curl_multi_poll(multi, nullptr, 0, !wakeable_ ? 50 : active.empty() ? 60'000 : 1000, nullptr);
    }

    // Transfers still under way at teardown get their completions here, before a joining
    // destructor goes on. Their handles leave the multi handle before State's destructor cleans it
    // up.
    for (auto& [key, job] : active) {
        curl_multi_remove_handle(multi, job->easy);
        fail(std::move(job), "download cancelled");
    }
}
