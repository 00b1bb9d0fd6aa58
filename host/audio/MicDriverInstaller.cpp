/*
 * Puts an audio driver bundle into the plug-ins folder or takes it out, by building a shell
 * script, wrapping it in an AppleScript that asks for administrator rights, and handing that to
 * the script runner. A request passes through perform onto the installer's serial queue, and its
 * outcome returns on the main queue. The blocking steps signal failure by throwing; perform turns
 * what was thrown into the value the completion receives. What a failed script wrote to standard
 * error is parsed back into an error kind, so the script's exit codes and the error mapping have
 * to agree.
 */
#include "host/audio/MicDriverInstaller.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text/UnicodeText.h"
#include "host/audio/XmlPropertyList.h"

namespace tavelo {

namespace fs = std::filesystem;

ScriptEnvironment ScriptEnvironment::system() {
    // Filled by position: root, owner, move command, restart command. All four are strings, so a
    // swapped pair would still compile.
    return {std::string(MicDriverInstaller::systemPluginsRoot), "root:wheel", "/bin/mv",
            std::string(MicDriverInstaller::restartCoreAudioCommand)};
}

std::shared_ptr<MicDriverInstaller> MicDriverInstaller::create(Scheduler& scheduler, Ports ports, Layout layout,
                                                               bool chinese) {
    // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr
    // is required, because install and uninstall call shared_from_this.
    return std::shared_ptr<MicDriverInstaller>(
        new MicDriverInstaller(scheduler, std::move(ports), std::move(layout), chinese));
}

// The scheduler is used only here, to obtain the two queues; no reference to it is kept.
MicDriverInstaller::MicDriverInstaller(Scheduler& scheduler, Ports ports, Layout layout, bool chinese)
    : queue_(scheduler.makeQueue(std::string(queueLabel))),
      main_(scheduler.mainQueue()),
      ports_(std::move(ports)),
      layout_(std::move(layout)),
      chinese_(chinese) {}

// MARK: - Requests

void MicDriverInstaller::install(Completion completion) {
    // The captured self keeps the installer alive until the work has run, even if the caller drops
    // its last reference meanwhile.
    perform([self = shared_from_this()] { self->installNow(); }, std::move(completion));
}

void MicDriverInstaller::uninstall(Completion completion) {
    perform([self = shared_from_this()] { self->uninstallNow(); }, std::move(completion));
}

void MicDriverInstaller::perform(std::function<void()> work, Completion completion) {
    // Captures the main queue by value instead of `this`, so this block does not itself need the
    // installer to be alive. It is mutable because the completion is moved on into the second
    // block.
    queue_->async([work = std::move(work), completion = std::move(completion), main = main_]() mutable {
        std::optional<MicDriverInstallerError> failure;
        try {
            work();
        } catch (const MicDriverInstallerError& error) {
            // Caught ahead of the general handlers, so the kind that was thrown reaches the caller
            // unchanged.
            failure = error;
        } catch (const std::exception& error) {
            failure = MicDriverInstallerError::scriptFailed(-1, error.what());
        } catch (...) {
            failure = MicDriverInstallerError::scriptFailed(-1, "unknown failure");
        }
        // Reached after success and failure alike, since the handlers above let nothing out. An
        // empty completion is allowed and skipped.
        main->async([completion = std::move(completion), failure = std::move(failure)] {
            if (completion) completion(failure);
        });
    });
}

// Whatever can be checked without special rights is checked before the script runs, so nobody is
// asked for a password for a driver that would be refused anyway.
void MicDriverInstaller::installNow() {
    using Kind = MicDriverInstallerError::Kind;
    const auto driver = bundledDriverURL();
    if (!driver) throw MicDriverInstallerError::of(Kind::bundledDriverMissing);
    // The lookup above read the version too, but returned only the path. It is read again here,
    // and tested again because the file may have changed in between.
    const auto bundledVersion = version(*driver);
    if (!bundledVersion) throw MicDriverInstallerError::of(Kind::bundledDriverMissing);
    // Without a signing team the only requirement left would be the identifier,
    // which any ad-hoc signed bundle can claim; such a driver is never installed.
    const auto team = hostTeamIdentifier();
    // An unsigned host arrives here as no team; an unreadable signature has already thrown the
    // same kind inside hostTeamIdentifier.
    if (!team || !isValidTeamIdentifier(*team)) throw MicDriverInstallerError::of(Kind::signatureInvalid);
    const auto script = installShellScript(driver->string(), *bundledVersion, team, environment());
    // The team has passed by now, so this means the path or the version was not plain. A bundled
    // version such as "1.2b" ends here.
    if (!script) throw MicDriverInstallerError::of(Kind::bundledDriverMissing);
    const auto outcome = runOsascript(appleScriptSource(*script, installPrompt(chinese_)));
    if (outcome.status != 0) throw error(outcome.status, outcome.standardError);
    // A zero exit is not taken as proof: the version is read back from the installed path. A
    // missing or unreadable bundle gives no value, which differs from the bundled version and so
    // fails as well.
    if (version(installedDriverPath()) != bundledVersion) throw MicDriverInstallerError::of(Kind::verificationFailed);
}

void MicDriverInstaller::uninstallNow() {
    // Needs neither a bundled driver nor a signing team, so removal also works from an unsigned
    // host.
    const auto outcome =
        runOsascript(appleScriptSource(uninstallShellScript(environment()), removePrompt(chinese_)));
    if (outcome.status != 0) throw error(outcome.status, outcome.standardError);
    std::error_code ignored;
    // The error_code overload answers false for a missing path instead of throwing, and missing is
    // the result wanted here.
    if (fs::is_directory(installedDriverPath(), ignored)) {
        throw MicDriverInstallerError::of(MicDriverInstallerError::Kind::verificationFailed);
    }
}

std::string MicDriverInstaller::installedDriverPath() const {
    return layout_.pluginsRoot + "/HAL/" + std::string(driverBundleName);
}

ScriptEnvironment MicDriverInstaller::environment() const {
    ScriptEnvironment environment = ScriptEnvironment::system();
    // Only the root follows the layout; owner, move command and restart command stay those of the
    // system.
    environment.pluginsRoot = layout_.pluginsRoot;
    return environment;
}

std::optional<uint32_t> MicDriverInstaller::deviceID(const std::string& uid) const {
    if (!ports_.deviceLookup) return std::nullopt;
    return ports_.deviceLookup(uid);
}

std::optional<std::string> MicDriverInstaller::hostTeamIdentifier() const {
    using Kind = platform::HostSignature::Kind;
    // No port is treated like an unreadable signature and throws. Returning no value is kept for a
    // signature that was read and names no team.
    if (!ports_.codeSigning) throw MicDriverInstallerError::of(MicDriverInstallerError::Kind::signatureInvalid);
    const auto signature = ports_.codeSigning->hostSignature();
    switch (signature.kind) {
        case Kind::team: return signature.teamIdentifier;
        case Kind::none: return std::nullopt;
        case Kind::failure: break;
    }
    throw MicDriverInstallerError::of(MicDriverInstallerError::Kind::signatureInvalid);
}

platform::PrivilegedScriptOutcome MicDriverInstaller::runOsascript(const std::string& source) const {
    if (!ports_.runner) throw MicDriverInstallerError::scriptFailed(-1, "osascript: no script runner");
    auto outcome = ports_.runner->run(source);
    // Only a tool that did not start throws here. A script that ran and failed returns normally,
    // so each caller has to test the status.
    if (!outcome.started) throw MicDriverInstallerError::scriptFailed(-1, "osascript: " + outcome.problem);
    return outcome;
}

// MARK: - Bundles and versions

std::vector<fs::path> MicDriverInstaller::bundledDriverCandidates(const fs::path& applicationBundle) {
    std::vector<fs::path> candidates;
    for (const char* folder : {"Contents/PlugIns", "Contents/Resources"}) {
        std::error_code ignored;
        const fs::path base = applicationBundle / folder;
        // Tests the enclosing folder, not the driver, so a candidate may name a bundle that does
        // not exist.
        if (fs::is_directory(base, ignored)) candidates.push_back(base / driverBundleName);
    }
    return candidates;
}

std::optional<fs::path> MicDriverInstaller::bundledDriverURL(const fs::path& applicationBundle) {
    for (const auto& candidate : bundledDriverCandidates(applicationBundle)) {
        // A readable version doubles as the existence test: a damaged copy in the first folder is
        // passed over for a good one in the second.
        if (version(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> MicDriverInstaller::version(const fs::path& driver) {
    std::ifstream file(driver / infoPlistPath, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes;
    // Asks for one byte more than the parser's limit, so an oversized file still shows as
    // oversized instead of being cut to a length that looks allowed.
    bytes.resize(XmlPropertyList::maximumBytes + 1);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the eof and fail bits, which is the normal case; only
    // the bad bit means a read error. gcount then gives the true length.
    if (file.bad()) return std::nullopt;
    bytes.resize(static_cast<size_t>(file.gcount()));
    try {
        const PropertyListValue plist = XmlPropertyList::parse(bytes);
        if (const std::string* text = plist.string(versionKey)) return *text;
    } catch (const PropertyListError&) {
    }
    return std::nullopt;
}

bool MicDriverInstaller::needsUpdate(const fs::path& installed, const std::optional<fs::path>& bundled) {
    std::error_code ignored;
    // Nothing installed calls for an install, not an update. Past the checks for a usable bundled
    // version, an installed driver whose version cannot be read counts as outdated; an equal or
    // newer one does not.
    if (!fs::is_directory(installed, ignored)) return false;
    if (!bundled) return false;
    const auto bundledVersion = version(*bundled);
    if (!bundledVersion) return false;
    const auto installedVersion = version(installed);
    if (!installedVersion) return true;
    return compareNumeric(*bundledVersion, *installedVersion) > 0;
}

int MicDriverInstaller::compareNumeric(std::string_view a, std::string_view b) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    size_t j = 0;
    // Walks both texts together. For "2.010" and "2.9" the "2" and "." match, then "010" loses its
    // zero and "10" is longer than "9", so the result is 1.
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && isDigit(a[endA])) ++endA;
            while (endB < b.size() && isDigit(b[endB])) ++endB;
            // Leading zeros do not count; the longer run is then the larger number.
            while (i + 1 < endA && a[i] == '0') ++i;
            while (j + 1 < endB && b[j] == '0') ++j;
            // At least one digit is left, so "000" becomes "0". Comparing length first and then
            // text gives numeric order without converting, so a run of any length cannot overflow.
            const std::string_view runA = a.substr(i, endA - i);
            const std::string_view runB = b.substr(j, endB - j);
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            if (const int order = runA.compare(runB); order != 0) return order < 0 ? -1 : 1;
            // Continues after the whole run; i and j have so far moved only past leading zeros.
            i = endA;
            j = endB;
            continue;
        }
        // Unsigned, so bytes above 0x7F sort after ASCII whether or not plain char is signed.
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // With an equal beginning, the text with something left is the larger: "1.2" comes before
    // "1.2.0".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// MARK: - Checks on script input

bool MicDriverInstaller::isPlainVersion(std::string_view version) {
    if (version.size() > maximumVersionBytes) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        // Every piece between dots must hold a digit. "1..2" has an empty middle piece, "1." an
        // empty last one and "" an empty only one, so all three are refused.
        const std::string_view piece = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (piece.empty()) return false;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool MicDriverInstaller::isPlainAbsolutePath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    const std::u32string scalars = decodeUtf8(path);
    // Malformed bytes are found by the round trip: decoding and encoding again must give back
    // exactly the input. Quotes and backslashes are not looked for here; the quoting helpers deal
    // with those.
    if (encodeUtf8(scalars) != path) return false;  // not UTF-8 text
    for (char32_t scalar : scalars) {
        if (isControlOrFormat(scalar)) return false;
    }
    return true;
}

bool MicDriverInstaller::isValidTeamIdentifier(std::string_view team) {
    if (team.size() != 10) return false;
    for (char c : team) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

std::optional<std::string> MicDriverInstaller::driverRequirement(const std::optional<std::string>& teamIdentifier) {
    // The team is placed between double quotes without escaping. Allowing only ten capitals and
    // digits is what keeps it from ending that string early.
    if (!teamIdentifier || !isValidTeamIdentifier(*teamIdentifier)) return std::nullopt;
    return "anchor apple generic and identifier \"" + std::string(driverBundleIdentifier) +
           "\" and certificate leaf[subject.OU] = \"" + *teamIdentifier + "\"";
}

// MARK: - Scripts

std::string MicDriverInstaller::shellQuoted(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            // Inside single quotes the shell has no escape, so the quote is closed, an escaped one
            // added and the quoting reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string MicDriverInstaller::appleScriptQuoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        // Backslashes are doubled as well, because shellQuoted may have put some into the script
        // and they must survive AppleScript's own unescaping. Line feeds pass through, so a script
        // of several lines stays one literal.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::optional<std::string> MicDriverInstaller::installShellScript(std::string_view sourcePath,
                                                                  std::string_view expectedVersion,
                                                                  const std::optional<std::string>& teamIdentifier,
                                                                  const ScriptEnvironment& environment) {
    if (!isPlainAbsolutePath(sourcePath) || !isPlainVersion(expectedVersion)) return std::nullopt;
    const auto requirement = driverRequirement(teamIdentifier);
    if (!requirement) return std::nullopt;
    const std::string& root = environment.pluginsRoot;
    const std::string hal = root + "/HAL";
    const std::string name(driverBundleName);
    // Owner and move command each become a single quoted word, so a move command cannot carry
    // arguments. The restart command is inserted unquoted, because it is shell code.
    const std::string owner = shellQuoted(environment.owner);
    const std::string mover = shellQuoted(environment.moveCommand);
    // The order protects the installed driver. The new copy is made and checked in the private
    // folder before the old one is moved aside, so an earlier failure leaves dst untouched. If the
    // swap fails, finish moves the old one back; if that move fails too, the folder is kept, since
    // it holds the only old copy. A failed restart exits 70 with the new driver already in place.
    // Exit 71 covers both a signature and a version mismatch.
    const std::vector<std::string> lines = {
        "src=" + shellQuoted(sourcePath),
        "dst=" + shellQuoted(hal + "/" + name),
        "tmp=''",
        "old=''",
        // On every exit: a previous driver moved aside while nothing took its
        // place goes back; then the private folder goes.
        "finish() {",
        "  [ -n \"$tmp\" ] || return 0",
        "  if { [ -e \"$old\" ] || [ -L \"$old\" ]; } && [ ! -e \"$dst\" ] && [ ! -L \"$dst\" ]; then",
        "    " + mover + " \"$old\" \"$dst\" || return 0",
        "  fi",
        "  /bin/rm -rf \"$tmp\"",
        "}",
        "trap finish EXIT",
        "trap 'exit 1' HUP INT TERM",
        "/bin/mkdir -p " + shellQuoted(hal) + " || exit 1",
        "/bin/rm -rf " + shellQuoted(hal + "/" + name + ".installing") + " || exit 1",
        // A root-owned private folder beside the HAL folder, not inside it.
        "tmp=$(/usr/bin/mktemp -d " + shellQuoted(root + "/.TaveloMicrophone.XXXXXXXX") + ") || exit 1",
        "/usr/sbin/chown " + owner + " \"$tmp\" && /bin/chmod 700 \"$tmp\" || exit 1",
        "new=\"$tmp/TaveloMicrophone.driver\"",
        "old=\"$tmp/Previous.driver\"",
        "/usr/bin/ditto --noclone --norsrc --noextattr --noacl --noqtn \"$src\" \"$new\" || exit 1",
        "/usr/sbin/chown -R " + owner + " \"$new\" && /bin/chmod -R u=rwX,go=rX \"$new\" || exit 1",
        // Checked only on the root-owned copy, which nobody else can change.
        "/usr/bin/codesign --verify --strict --deep --test-requirement " + shellQuoted("=" + *requirement) +
            " \"$new\" || exit 71",
        "[ \"$(/usr/libexec/PlistBuddy -c 'Print :CFBundleShortVersionString' \"$new/Contents/Info.plist\")\" = " +
            shellQuoted(expectedVersion) + " ] || exit 71",
        "if [ -e \"$dst\" ] || [ -L \"$dst\" ]; then " + mover + " \"$dst\" \"$old\" || exit 1; fi",
        "if ! " + mover + " \"$new\" \"$dst\"; then /bin/rm -rf \"$dst\"; exit 1; fi",
        environment.audioRestartCommand,
    };
    std::string script;
    for (const auto& line : lines) {
        if (!script.empty()) script += '\n';
        script += line;
    }
    return script;
}

// With -f, rm accepts names that do not exist, including the pattern itself when no folder matches
// it, so removing an absent driver still succeeds. The audio service is restarted only if rm did.
std::string MicDriverInstaller::uninstallShellScript(const ScriptEnvironment& environment) {
    const std::string& root = environment.pluginsRoot;
    const std::string installed = root + "/HAL/" + std::string(driverBundleName);
    // The pattern stays outside the quotes so that every temporary folder of the
    // installer goes; the quoted root is never expanded.
    return "/bin/rm -rf " + shellQuoted(installed) + " " + shellQuoted(installed + ".installing") + " " +
           shellQuoted(root + "/") + ".TaveloMicrophone.* && " + environment.audioRestartCommand;
}

std::string MicDriverInstaller::appleScriptSource(std::string_view shellCommand, std::string_view prompt) {
    // The words inside the shell command must already be shell-quoted; the escaping here only
    // protects the command as an AppleScript string.
    return "do shell script " + appleScriptQuoted(shellCommand) + " with prompt " + appleScriptQuoted(prompt) +
           " with administrator privileges";
}

std::string MicDriverInstaller::installPrompt(bool chinese) {
    return chinese ? "Tavelo Host 需要安装“Tavelo 麦克风”音频驱动。"
                   : "Tavelo Host needs to install the \u201CTavelo Microphone\u201D audio driver.";
}

std::string MicDriverInstaller::removePrompt(bool chinese) {
    return chinese ? "Tavelo Host 需要移除“Tavelo 麦克风”音频驱动。"
                   : "Tavelo Host needs to remove the \u201CTavelo Microphone\u201D audio driver.";
}

// MARK: - Errors

namespace {

// The osascript error line: an optional position ("0:42: "), an optional
// "… error: ", the message and the code in parentheses at the end.
constexpr const char* errorPattern = R"(^(?:-?[0-9]+:-?[0-9]+: )?(?:[A-Za-z ]*error: )?(.*?)\s*\((-?[0-9]+)\)$)";
// Match steps, in the regex engine's units of ten thousand: far beyond any
// real error line; a pathological text past it counts as not matching.
constexpr int32_t matchStepLimit = 200;

// The whole text has to be one number that fits an int. "-128" gives -128, while "12a", an empty
// text or a value out of range gives none.
std::optional<int> decimal(const std::string& text) {
    int value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || rest != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Takes the code from the end of the text where it can. "0:42: execution error: User canceled.
// (-128)" yields the message "User canceled." and -128, hence userCancelled. Otherwise it searches
// the words, and at last returns the text with the tool's own status.
MicDriverInstallerError MicDriverInstaller::error(int status, const std::string& standardError) {
    std::string text = standardError;
    for (char& c : text) {
        if (c == '\r') c = '\n';
    }
    // Trimmed so that the closing parenthesis comes last, where the pattern expects it. The
    // message may itself span lines, which is why the pattern is compiled with DOTALL.
    text = trimmingWhitespaceAndNewlines(text);
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);

    UErrorCode icuStatus = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(errorPattern), UREGEX_DOTALL, parseError, icuStatus));
    // The pattern and the matcher are used only after a successful status, since ICU may return
    // null on failure. Any ICU error leads to the plain text search below.
    if (U_SUCCESS(icuStatus)) {
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicode, icuStatus));
        if (U_SUCCESS(icuStatus)) matcher->setTimeLimit(matchStepLimit, icuStatus);
        if (U_SUCCESS(icuStatus) && matcher->find(icuStatus) && U_SUCCESS(icuStatus)) {
            std::string message;
            std::string code;
            matcher->group(1, icuStatus).toUTF8String(message);
            matcher->group(2, icuStatus).toUTF8String(code);
            // One test covers both groups, because ICU calls do nothing once the status holds an
            // error.
            if (U_SUCCESS(icuStatus)) {
                if (auto number = decimal(code)) return errorForAppleScriptCode(*number, std::move(message));
            }
        }
    }
    // Folds a copy for the search; the text handed on in the error keeps its capitals.
    icu::UnicodeString folded = unicode;
    folded.foldCase();
    if (folded.indexOf(icu::UnicodeString::fromUTF8("user canceled")) >= 0) {
        return MicDriverInstallerError::of(MicDriverInstallerError::Kind::userCancelled);
    }
    return MicDriverInstallerError::scriptFailed(status, text);
}

MicDriverInstallerError MicDriverInstaller::errorForAppleScriptCode(int code, std::string message) {
    using Kind = MicDriverInstallerError::Kind;
    // The script's own exit codes arrive here too, as the number in parentheses: "exit 71" becomes
    // signatureInvalid, while a plain "exit 1" falls to the default as scriptFailed with code 1.
    // The message is kept only in that default case.
    switch (code) {
        case -128: return MicDriverInstallerError::of(Kind::userCancelled);
        case -60005: return MicDriverInstallerError::of(Kind::notAuthorized);
        case -60006: return MicDriverInstallerError::of(Kind::userCancelled);
        case -60007: return MicDriverInstallerError::of(Kind::notAuthorized);
        case restartFailedStatus: return MicDriverInstallerError::of(Kind::coreAudioRestartFailed);
        case signatureMismatchStatus: return MicDriverInstallerError::of(Kind::signatureInvalid);
        default: return MicDriverInstallerError::scriptFailed(code, std::move(message));
    }
}

}  // namespace tavelo
