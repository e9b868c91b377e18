#include "MarnowUI/sessions/LogViewerSession.hpp"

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

namespace {

QString qText(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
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
        seams.tasks = TaskRunner::pool();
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
        seams_.tasks = TaskRunner::pool();
    }
    runs_ = std::make_unique<ValueListModel<RunLine>>(std::vector<ValueListModel<RunLine>::Role>{
        textRole("started", &RunLine::started),
        textRole("ended", &RunLine::ended),
        textRole("exit", &RunLine::exit),
        textRole("duration", &RunLine::duration),
        textRole("trigger", &RunLine::trigger),
    });
    tail_ = std::make_unique<ValueListModel<LogLine>>(std::vector<ValueListModel<LogLine>::Role>{
        textRole("text", &LogLine::text),
    });
}

LogViewerSession::~LogViewerSession() = default;

QFuture<void> LogViewerSession::refresh() {
    requireMainThread("LogViewerSession::refresh");
    const std::int64_t token = ++generation_;
    if (!loading_) {
        loading_ = true;
        Q_EMIT loadingChanged();
    }
    std::optional<std::string> path;
    if (selected_) {
        const auto found = paths_.paths.find(*selected_);
        if (found != paths_.paths.end()) {
            path = found->second;
        }
    }
    auto work = [label = label_, supportDir = supportDir_, zone = timeZone_, maxLines = maxLines_,
                 maxBytes = maxBytes_, path, files = seams_.files] {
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
        loaded.runs = RunsView::load(label, supportDir, zone);
        return loaded;
    };
    return queuedThen(detached(*seams_.tasks, std::move(work)), this, [this, token](Loaded loaded) {
        if (token != generation_) {
            return;
        }
        publish(std::move(loaded));
    });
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
