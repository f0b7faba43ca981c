// vwl_start: reads a watch-list configuration ("VWL/NAME/..." keys) from the configuration
// database, opens its conduits and log file, resolves the variables and hands it to the thread.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "cboundary.hpp"
#include "cfg.h"
#include "log.h"
#include "vwl_internal.h"

namespace {

constexpr UINT32 kLog1 = LOG_LEVELS(1, 1);
constexpr UINT32 kLog2 = LOG_LEVELS(2, 2);
constexpr UINT32 kDisplayOnly = LOG_LEVELS(0, 255);
// The longest rate that still fits the cycle's microseconds.
constexpr double kMaxRateSeconds = 4294.0;

const char *cfgText() {
    CHAR *text = nullptr;
    cfg_error(nullptr, &text);
    return text != nullptr ? text : "";
}

const char *ipcText() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return text != nullptr ? text : "";
}

// Lookups of one configuration in the database: the read-only include "NAME.cfg" first.
class Settings {
  public:
    explicit Settings(std::string name) : name_(std::move(name)), file_(name_ + ".cfg") {}

    const std::string &name() const { return name_; }
    std::string key(const std::string &sub) const { return "VWL/" + name_ + "/" + sub; }

    // The first value of a number element, read as the 4 bytes the "%d" ("%f") format gives.
    template <class T>
    bool number(const std::string &key, const char *element, T &out) const {
        void *block = nullptr;
        UINT32 n = 0;
        if (cfg_getValF(file_.c_str(), key.c_str(), element, &block, &n) != CFG_OK) return false;
        const bool ok = n >= 1;
        if (ok) std::memcpy(&out, block, sizeof out);
        cfg_free(&block);
        return ok;
    }

    // Quoted text, or the first text of a "%s" list.
    bool text(const std::string &key, const char *element, std::string &out) const {
        void *block = nullptr;
        UINT32 n = 0;
        if (cfg_getValF(file_.c_str(), key.c_str(), element, &block, &n) != CFG_OK) return false;
        out = n == 0 ? static_cast<const char *>(block) : *static_cast<const char *const *>(block);
        cfg_free(&block);
        return true;
    }

  private:
    std::string name_;
    std::string file_;
};

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

// A required display setting "VWL/NAME/<sub>" <element>: a failure is logged with the
// configuration, the key and the element.
template <class T>
bool required(const Settings &s, const char *sub, const char *element, T &out) {
    const std::string key = s.key(sub);
    bool found = false;
    if constexpr (std::is_same_v<T, std::string>)
        found = s.text(key, element, out);
    else
        found = s.number(key, element, out);
    if (!found)
        VWL_LOG(kLog1, "cfg_getValF failed: %s %s %s", s.name().c_str(), key.c_str(), element);
    return found;
}

// An output switch with its name ("WRITE/FILE", "WRITE/CONDUIT"): `name` stays empty when the
// output is off. False (logged) when a required element is missing.
bool outputName(const Settings &s, const char *sub, std::string &name) {
    SINT32 on = 0;
    name.clear();
    if (!required(s, sub, "isEnabled", on)) return false;
    return on != 1 || required(s, sub, "name", name);
}

// An optional switch: its default when missing.
UINT32 optionalSwitch(const Settings &s, const char *sub, UINT32 fallback) {
    SINT32 v = 0;
    if (s.number(s.key(sub), "isEnabled", v)) return v == 1 ? 1 : 0;
    VWL_LOG(kLog2, "cfg_getValF failed: %s", cfgText());
    return fallback;
}

// Opens a conduit; a conduit that is already open is taken as it is.
bool openConduit(const std::string &name, IPC_CONDUIT_t &handle) {
    std::string n = name;
    const UINT32 rc = ipc_open(n.data(), &handle);
    return rc == IPC_OK || rc == IPC_ALREADY_OPEN;
}

void copyName(CHAR (&dst)[VWL_NAME_LEN], std::string_view src) {
    src = src.substr(0, VWL_NAME_LEN - 1);
    std::memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
}

// Reads var<index> into `var`; false when the entry is skipped.
bool readVariable(const Settings &s, int index, VWLi_VAR_INFO_t &var) {
    const std::string key = s.key("var" + std::to_string(index));
    std::string name, format, color;
    if (!s.text(key, "name", name)) return false;  // an unused index
    SINT32 offset = 0, length = 0, pointer = 0;
    if (!s.number(key, "byteOffset", offset) || !s.number(key, "length", length) ||
        !s.text(key, "format", format) || !s.number(key, "pointer", pointer)) {
        VWL_LOG(kLog2, "cfg_getValF failed: %s", cfgText());
        return false;
    }
    if (pointer < 0 || pointer > VWL_MAX_POINTER_LVL) {
        VWL_LOG(kLog2, "%s pointer=%d: more than %d pointer levels", key.c_str(),
                static_cast<int>(pointer), VWL_MAX_POINTER_LVL);
        return false;
    }
    if (!s.text(key, "color", color)) VWL_LOG(kLog2, "cfg_getValF failed: %s", cfgText());
    var = {};
    copyName(var.name, name);
    std::string_view actual = var.name;
    actual = actual.substr(0, actual.find('.'));
    actual = actual.substr(0, actual.find('-'));
    copyName(var.actualVarName, actual);
    var.byteOffset = static_cast<UINT32>(offset);
    var.arrayLen = length < 0 ? 0 : static_cast<UINT32>(length);
    var.dataType = vwli_dataType(format);
    var.pointerLvl = static_cast<UINT32>(pointer);
    std::snprintf(var.colorCode, sizeof var.colorCode, "%s", vwli_colorCode(color));
    return true;
}

// The display settings, in the order of the keys; false (logged) on a failure.
bool readDisplay(const Settings &s, VWLi_VAR_LIST_INFO_t &cfg, IPC_CONDUIT_t &ctrl,
                 std::unique_ptr<FILE, FileClose> &logFile) {
    FLOAT32 rate = 0;
    SINT32 screen = 0;
    std::string ctrlName, fileName, dispName;
    if (!required(s, "SAMPLE/RATE", "rate", rate)) return false;
    if (!std::isfinite(rate) || rate < 0 || rate > kMaxRateSeconds) {
        VWL_LOG(kLog1, "%s rate=%g: not a rate from 0 to %g seconds", s.key("SAMPLE/RATE").c_str(),
                static_cast<double>(rate), kMaxRateSeconds);
        return false;
    }
    cfg.sampleRate = static_cast<UINT32>(static_cast<double>(rate) * 1000000.0);
    if (!required(s, "WRITE/SCREEN", "isEnabled", screen)) return false;
    cfg.isScreenOut = screen == 1 ? 1 : 0;
    if (!required(s, "CTRL/CONDUIT", "name", ctrlName)) return false;
    if (!openConduit(ctrlName, ctrl)) {
        VWL_LOG(kDisplayOnly, "%s", ipcText());
        return false;
    }
    cfg.isColorEnabled = optionalSwitch(s, "COLOR", 1);
    cfg.isTimeDisp = optionalSwitch(s, "TIME/DISP", 0);
    if (!outputName(s, "WRITE/FILE", fileName)) return false;
    if (!fileName.empty()) {
        logFile.reset(std::fopen(fileName.c_str(), "a+e"));
        if (!logFile) {
            VWL_LOG(kLog1, "unable to open %s file", fileName.c_str());
            return false;
        }
    }
    if (!outputName(s, "WRITE/CONDUIT", dispName)) return false;
    if (!dispName.empty()) {
        IPC_CONDUIT_t disp = -1;
        if (!openConduit(dispName, disp)) {
            VWL_LOG(kLog1, "%s", ipcText());
            return false;
        }
        if (ipc_ctrl(&disp, IPC_CONTROL_CONTIGUOUS_ON) != IPC_OK) {
            VWL_LOG(kLog2, "%s", ipcText());
            return false;
        }
        cfg.inCond = disp;
    }
    cfg.columnMode = optionalSwitch(s, "COLUMN/MODE", 0);
    return true;
}

// NAME of "dir/NAME.ext".
std::string configName(std::string_view file) {
    const size_t slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return std::string(file.substr(0, file.find('.')));
}

UINT32 start(const CHAR *vwlCfgFileName) {
    if (vwlCfgFileName == nullptr)
        return VWLi_error.fail(__LINE__, VWL_ERROR, "vwl_start called with NULL");
    const Settings s(configName(vwlCfgFileName));
    auto cfg = std::make_unique<VWLi_VAR_LIST_INFO_t>();
    std::memset(static_cast<void *>(cfg.get()), 0, sizeof *cfg);
    IPC_CONDUIT_t ctrl = -1;
    std::unique_ptr<FILE, FileClose> logFile;
    if (!readDisplay(s, *cfg, ctrl, logFile))
        return VWLi_error.fail(__LINE__, VWL_ERROR, "%s: display settings unusable",
                               s.name().c_str());
    for (int i = 0; i < VWL_MAX_VARS; ++i) {
        VWLi_VAR_INFO_t &var = cfg->varList[cfg->varCount];
        if (!readVariable(s, i, var)) continue;
        cfg->formatLen =
            std::max<UINT32>(cfg->formatLen, static_cast<UINT32>(std::strlen(var.name)));
        ++cfg->varCount;
    }
    if (cfg->varCount == 0) return VWL_OK;  // the thread keeps what it watches
    for (UINT32 i = 0; i < cfg->varCount; ++i) vwli_resolve(cfg->varList[i]);
    cfg->fd = logFile.release();
    vwli_handOver(*cfg, ctrl);
    return VWL_OK;
}

}  // namespace

UINT32 vwl_start(const CHAR *vwlCfgFileName) SYS_NOEXCEPT {
    return cBoundary(VWLi_error, VWL_ERROR, [&] { return start(vwlCfgFileName); });
}
