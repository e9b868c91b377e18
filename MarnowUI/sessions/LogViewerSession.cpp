#include "MarnowUI/sessions/LogViewerSession.hpp"

#include <atomic>
#include <cstdint>
#include <map>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/DisplayText.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"
#include "MarnowUI/sessions/JobEditor.hpp"
#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

// What one refresh read, as plain values.
struct LogViewerSession::Loaded {
    // The log file read, the selected stream's when the refresh started.
    std::optional<std::string> path;
    // The tail with each line in its display form; absent without a path.
    std::optional<LogTail> tail;
    std::string longestLine;
    RunsView runs;
};

// A read out: its task, which file it is at (the log, then runs.jsonl),
// and the log it reads.
struct LogViewerSession::Read {
    enum Stage { log = 0, runs = 1 };
    std::shared_ptr<BoundedTask<Loaded>> task;
    std::shared_ptr<std::atomic<int>> stage = std::make_shared<std::atomic<int>>(log);
    std::optional<std::string> path;
};

namespace {

QString qText(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

// The reads out, by what they read: sheets of one job showing one log share
// the read out. GUI thread only.
template <typename Read>
std::map<std::string, std::shared_ptr<Read>>& readsOut() {
    static std::map<std::string, std::shared_ptr<Read>> reads;
    return reads;
}

std::size_t scalarCount(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

}  // namespace

QFuture<LogViewerSession::Made> LogViewerSession::open(const std::string& label,
                                                       const std::string& supportDir,
                                                       const TimeZone& timeZone, std::size_t maxLines,
                                                       std::int64_t maxBytes, Seams seams) {
    requireMainThread("LogViewerSession::open");
    if (!seams.tasks) {
        seams.tasks = TaskRunner::files();
    }
    struct Read {
        LogPaths paths;
        bool runsAsRoot = false;
    };
    // The job file may sit on a mount that does not answer. Only its output
    // paths and its user are needed: settings.json is not read.
    auto read = detached(*seams.tasks, [store = JobEditor::storeFor(supportDir), label] {
        try {
            const JobStore::ReadResult job = store.readWithIdentity(label);
            return Read{LogPaths::of(job.job.stdoutPath, job.job.stderrPath),
                        job.job.policy.runAs == RunAs::root};
        } catch (const JobStoreError& error) {
            throw JobEditFailure{jobStoreErrorDisplayText(error), false};
        }
    });
    return read.then(QtFuture::Launch::Sync, [label, supportDir, timeZone, maxLines, maxBytes,
                                              seams = std::move(seams)](const Read& done) {
        return Made([label, supportDir, timeZone, maxLines, maxBytes, seams, done] {
            requireMainThread("LogViewerSession::open");
            return std::unique_ptr<LogViewerSession>(new LogViewerSession(
                label, supportDir, timeZone, maxLines, maxBytes, done.paths, done.runsAsRoot, seams));
        });
    });
}

LogViewerSession::LogViewerSession(std::string label, std::string supportDir, TimeZone timeZone,
                                   std::size_t maxLines, std::int64_t maxBytes, LogPaths paths,
                                   bool runsAsRoot, Seams seams)
    : label_(std::move(label)),
      displayLabel_(DisplayText::plain(label_, 200)),
      supportDir_(std::move(supportDir)),
      timeZone_(std::move(timeZone)),
      maxLines_(maxLines),
      maxBytes_(maxBytes),
      paths_(std::move(paths)),
      runsAsRoot_(runsAsRoot),
      streams_(paths_.streams()),
      seams_(std::move(seams)) {
    if (!streams_.empty()) {
        selected_ = streams_.front();
    }
    if (!seams_.tasks) {
        seams_.tasks = TaskRunner::files();
    }
    if (!seams_.sleep) {
        seams_.sleep = std::make_shared<BoottimeSleep>();
    }
    runs_ = std::make_unique<ValueListModel<RunLine>>(std::vector<ValueListModel<RunLine>::Role>{
        textRole("started", &RunLine::started),
        textRole("ended", &RunLine::ended),
        textRole("exit", &RunLine::exit),
        textRole("duration", &RunLine::duration),
        textRole("trigger", &RunLine::trigger),
        textRole("reason", &RunLine::reason),
    });
    tail_ = std::make_unique<ValueListModel<LogLine>>(std::vector<ValueListModel<LogLine>::Role>{
        textRole("text", &LogLine::text),
    });
}

LogViewerSession::~LogViewerSession() = default;

QFuture<void> LogViewerSession::refresh() {
    requireMainThread("LogViewerSession::refresh");
    ++generation_;
    if (!loading_) {
        loading_ = true;
        Q_EMIT loadingChanged();
    }
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    waiters_.push_back(waiter);
    if (!read_) {
        startRead();
    } else if (!awaiting_) {
        // The read out did not answer in time: wait for it once more.
        awaitRead();
    }
    return waiter->future();
}

bool LogViewerSession::readOut() const {
    requireMainThread("LogViewerSession::readOut");
    return read_ != nullptr;
}

void LogViewerSession::startRead() {
    readGeneration_ = generation_;
    std::optional<std::string> path;
    if (selected_) {
        const auto found = paths_.paths.find(*selected_);
        if (found != paths_.paths.end()) {
            path = found->second;
        }
    }
    auto& reads = readsOut<Read>();
    std::erase_if(reads, [](const auto& entry) { return entry.second->task->isFinished(); });
    const std::string key = supportDir_ + '\n' + label_ + '\n' + path.value_or("") + '\n' +
                            std::to_string(maxLines_) + '\n' + std::to_string(maxBytes_) + '\n' +
                            std::to_string(reinterpret_cast<std::uintptr_t>(seams_.files)) + '\n' +
                            std::to_string(reinterpret_cast<std::uintptr_t>(seams_.tasks.get()));
    if (const auto found = reads.find(key); found != reads.end()) {
        read_ = found->second;
        awaitRead();
        return;
    }
    auto read = std::make_shared<Read>();
    read->path = path;
    auto work = [label = label_, supportDir = supportDir_, zone = timeZone_, maxLines = maxLines_,
                 maxBytes = maxBytes_, path, files = seams_.files, stage = read->stage] {
        Loaded loaded;
        loaded.path = path;
        if (path) {
            LogTail tail = LogTail::readWithRetry(*path, maxLines, maxBytes,
                                                  files != nullptr ? *files : LogFileCalls::system());
            std::size_t longest = 0;
            for (std::string& line : tail.lines) {
                line = LogViewerTexts::displayLine(line);
                const std::size_t length = scalarCount(line);
                if (length > longest) {
                    longest = length;
                    loaded.longestLine = line;
                }
            }
            loaded.tail = std::move(tail);
        }
        stage->store(Read::runs);
        loaded.runs = RunsView::load(label, supportDir, zone);
        return loaded;
    };
    read->task = BoundedTask<Loaded>::start(seams_.tasks, std::move(work));
    reads.emplace(key, read);
    read_ = std::move(read);
    awaitRead();
}

void LogViewerSession::awaitRead() {
    awaiting_ = true;
    const std::shared_ptr<Read> read = read_;
    queuedThen(waitWithin(read->task->future(), seams_.readTimeoutSeconds, *seams_.sleep, this), this,
               [this, read](QFuture<std::optional<Loaded>> done) {
                   std::optional<Loaded> loaded;
                   try {
                       loaded = done.result();
                   } catch (...) {
                       loaded = Loaded{};  // the readers never throw; nothing to show
                   }
                   readAnswered(read, std::move(loaded));
               });
}

void LogViewerSession::readAnswered(std::shared_ptr<Read> read, std::optional<Loaded> loaded) {
    if (read != read_) {
        return;
    }
    awaiting_ = false;
    if (!loaded) {
        // No answer in time: the read goes on, outside the pool's count,
        // and the sheet says which file does not answer.
        read->task->outlasted();
        publishNotAnswering(*read);
        // When it answers after all, with no wait for it out: what it read
        // is shown when it is what the owner last asked for; a refresh
        // asked for meanwhile reads again now.
        queuedThen(read->task->future(), this, [this, read](QFuture<Loaded> late) {
            if (read_ != read || awaiting_) {
                return;
            }
            read_.reset();
            if (readGeneration_ != generation_) {
                if (!loading_) {
                    loading_ = true;
                    Q_EMIT loadingChanged();
                }
                startRead();
            } else if (late.resultCount() > 0) {
                publish(late.result());
            }
        });
        return;
    }
    read_.reset();
    if (readGeneration_ != generation_) {
        // A newer refresh was asked for while this read was out.
        startRead();
        return;
    }
    publish(std::move(*loaded));
}

void LogViewerSession::publishNotAnswering(const Read& read) {
    loading_ = false;
    Q_EMIT loadingChanged();
    if (read.stage->load() == Read::runs) {
        runsNote_ = LogViewerTexts::notAnsweringNote("runs.jsonl", seams_.readTimeoutSeconds);
        Q_EMIT runsNoteChanged();
    } else if (read.path) {
        logNote_ = LogViewerTexts::notAnsweringNote(*read.path, seams_.readTimeoutSeconds);
        Q_EMIT logNoteChanged();
    }
    Q_EMIT changed();
    Q_EMIT published();
    finishWaiters();
}

void LogViewerSession::finishWaiters() {
    std::vector<std::shared_ptr<QPromise<void>>> waiters;
    waiters.swap(waiters_);
    for (const auto& waiter : waiters) {
        waiter->finish();
    }
}

void LogViewerSession::publish(Loaded loaded) {
    loading_ = false;
    Q_EMIT loadingChanged();
    runs_->assignByPosition(std::move(loaded.runs.lines));
    runsNote_ = std::move(loaded.runs.note);
    Q_EMIT runsNoteChanged();

    std::vector<LogLine> lines;
    std::optional<std::string> note;
    const std::optional<std::string>& path = loaded.path;
    if (path && loaded.tail) {
        if (!loaded.tail->problem) {
            lines.reserve(loaded.tail->lines.size());
            for (std::size_t i = 0; i < loaded.tail->lines.size(); ++i) {
                lines.push_back(LogLine{static_cast<std::int64_t>(i), std::move(loaded.tail->lines[i])});
            }
        }
        note = LogViewerTexts::logNote(*path, *loaded.tail, runsAsRoot_);
    } else if (streams_.empty()) {
        note = std::string(LogViewerTexts::noLogNote);
    }
    tail_->assignByPosition(std::move(lines));
    longestTailLine_ = loaded.tail && !loaded.tail->problem ? std::move(loaded.longestLine) : std::string();
    logNote_ = std::move(note);
    Q_EMIT logNoteChanged();
    Q_EMIT changed();
    Q_EMIT published();
    finishWaiters();
}

QFuture<void> LogViewerSession::select(LogStream stream) {
    requireMainThread("LogViewerSession::select");
    selected_ = stream;
    Q_EMIT selectedChanged();
    Q_EMIT changed();
    return refresh();
}

void LogViewerSession::requestRefresh() {
    requireMainThread("LogViewerSession::requestRefresh");
    refresh();
}

void LogViewerSession::requestSelect(const QString& stream) {
    requireMainThread("LogViewerSession::requestSelect");
    if (const auto chosen = logStreamFromName(stream.toStdString())) {
        select(*chosen);
    }
}

QString LogViewerSession::label() const {
    requireMainThread("LogViewerSession::label");
    return QString::fromStdString(label_);
}

QString LogViewerSession::displayLabel() const {
    requireMainThread("LogViewerSession::displayLabel");
    return QString::fromStdString(displayLabel_);
}

QString LogViewerSession::runsNote() const {
    requireMainThread("LogViewerSession::runsNote");
    return qText(runsNote_);
}

QString LogViewerSession::noRunsText() const {
    requireMainThread("LogViewerSession::noRunsText");
    return QString::fromUtf8(LogViewerTexts::noRunsText(runsAsRoot_));
}

QString LogViewerSession::rootNote() const {
    requireMainThread("LogViewerSession::rootNote");
    return runsAsRoot_ ? QString::fromUtf8(LogViewerTexts::rootNote.data(),
                                           static_cast<qsizetype>(LogViewerTexts::rootNote.size()))
                       : QString();
}

QStringList LogViewerSession::streams() const {
    requireMainThread("LogViewerSession::streams");
    QStringList names;
    for (const LogStream stream : streams_) {
        names.append(QString::fromUtf8(logStreamName(stream)));
    }
    return names;
}

QString LogViewerSession::selected() const {
    requireMainThread("LogViewerSession::selected");
    return selected_ ? QString::fromUtf8(logStreamName(*selected_)) : QString();
}

QString LogViewerSession::logNote() const {
    requireMainThread("LogViewerSession::logNote");
    return qText(logNote_);
}

QString LogViewerSession::pickedStream() const {
    requireMainThread("LogViewerSession::pickedStream");
    if (selected_) {
        return selected();
    }
    return streams_.empty() ? QString() : QString::fromUtf8(logStreamName(streams_.front()));
}

QString LogViewerSession::longestTailLine() const {
    requireMainThread("LogViewerSession::longestTailLine");
    return QString::fromStdString(longestTailLine_);
}

bool LogViewerSession::loading() const {
    requireMainThread("LogViewerSession::loading");
    return loading_;
}

bool LogViewerSession::pickerShown() const {
    requireMainThread("LogViewerSession::pickerShown");
    return streams_.size() >= 2;
}

ValueListModelBase* LogViewerSession::runsModel() const {
    requireMainThread("LogViewerSession::runsModel");
    return runs_.get();
}

ValueListModelBase* LogViewerSession::tailModel() const {
    requireMainThread("LogViewerSession::tailModel");
    return tail_.get();
}

const std::vector<RunLine>& LogViewerSession::runLines() const {
    requireMainThread("LogViewerSession::runLines");
    return runs_->values();
}

const std::vector<LogLine>& LogViewerSession::tailLines() const {
    requireMainThread("LogViewerSession::tailLines");
    return tail_->values();
}

const std::optional<std::string>& LogViewerSession::runsNoteText() const {
    requireMainThread("LogViewerSession::runsNoteText");
    return runsNote_;
}

const std::optional<std::string>& LogViewerSession::logNoteText() const {
    requireMainThread("LogViewerSession::logNoteText");
    return logNote_;
}

const std::vector<LogStream>& LogViewerSession::streamList() const {
    requireMainThread("LogViewerSession::streamList");
    return streams_;
}

std::optional<LogStream> LogViewerSession::selectedStream() const {
    requireMainThread("LogViewerSession::selectedStream");
    return selected_;
}

const LogPaths& LogViewerSession::paths() const {
    requireMainThread("LogViewerSession::paths");
    return paths_;
}

std::int64_t LogViewerSession::generation() const {
    requireMainThread("LogViewerSession::generation");
    return generation_;
}

}  // namespace marnow::ui
