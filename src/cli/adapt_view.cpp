#include "cli/adapt_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/output.h"
#include "platform/clock.h"

CTerminalView::CTerminalView(std::string folder, std::string rounds, std::FILE* err)
    : m_folder(std::move(folder)),
      m_rounds(std::move(rounds)),
      m_roundsGiven(!m_rounds.empty()),
      m_err(err),
      m_tty(err != nullptr && isatty(fileno(err)) == 1) {}

void CTerminalView::SetRoundsText(const std::string& text) {
    if (!m_roundsGiven) m_rounds = text;
}

void CTerminalView::InsertTaskRow(int row, const std::string& number) {
    if (row < 0) return;
    const auto at = std::min(static_cast<std::size_t>(row), m_taskRows.size());
    m_taskRows.insert(m_taskRows.begin() + static_cast<std::ptrdiff_t>(at),
                      std::array<std::string, pagecol::kTaskColumns>{});
    m_taskRows[at][0] = number;
}

void CTerminalView::SetTaskCell(int row, int column, const std::string& text) {
    if (row < 0 || static_cast<std::size_t>(row) >= m_taskRows.size() || column < 0 ||
        column >= pagecol::kTaskColumns)
        return;
    m_taskRows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = text;
}

void CTerminalView::InsertDeviceRow(int row, const std::string& number) {
    if (row < 0) return;
    const auto at = std::min(static_cast<std::size_t>(row), m_deviceRows.size());
    m_deviceRows.insert(m_deviceRows.begin() + static_cast<std::ptrdiff_t>(at), DeviceRow{});
    m_deviceRows[at][0] = number;
    m_dirty = true;
}

void CTerminalView::SetDeviceCell(int row, int column, const std::string& text) {
    if (row < 0 || static_cast<std::size_t>(row) >= m_deviceRows.size() || column < 0 ||
        column >= pagecol::kDeviceColumns)
        return;
    std::string& cell = m_deviceRows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    if (cell == text) return;
    cell = text;
    m_dirty = true;
    if (column == pagecol::kDeviceResult && onResultCell) onResultCell(row, text);
}

void CTerminalView::DeleteAllDeviceRows() {
    m_deviceRows.clear();
    m_dirty = true;
}

void CTerminalView::AddApkTreeItem(const std::string& name, int data) {
    m_tree.emplace_back(name, data);
}

std::vector<int> CTerminalView::CheckedApkItems() const {
    std::vector<int> items;
    for (const auto& item : m_tree) items.push_back(item.second);
    return items;
}

std::vector<std::string> CTerminalView::TreeNames() const {
    std::vector<std::string> names;
    for (const auto& item : m_tree) names.push_back(item.first);
    return names;
}

void CTerminalView::ShowMessage(const std::string& text, const std::string& caption) {
    m_messages.push_back(text);
    // Over the progress lines, which are drawn again below it.
    Note((caption.empty() ? "" : TerminalSafe(caption) + ": ") + TerminalSafe(text));
}

void CTerminalView::Note(const std::string& text) {
    if (m_err == nullptr) return;
    if (m_tty && m_drawnLines > 0) {
        std::fprintf(m_err, "\x1b[%zuA\r\x1b[J", m_drawnLines);
        m_drawnLines = 0;
        m_shown.clear();
        m_dirty = true;
    }
    std::fprintf(m_err, "velmora-cli: %s\n", text.c_str());
    std::fflush(m_err);
}

std::string CTerminalView::ProgressLine(std::size_t slot) const {
    const DeviceRow& row = m_deviceRows[slot];
    std::string line = "[" + std::to_string(slot) + "] " + row[1] + " " + row[2] + " " + row[3];
    const std::string label = packageLabel ? packageLabel(static_cast<int>(slot)) : std::string();
    if (!label.empty()) line += "  " + label;
    // The cells the device list shows from "任务名称" on, the step columns under their headers.
    static const char* const kHeaders[pagecol::kDeviceColumns] = {
        "", "", "", "", "", "", "", "安装:", "运行:", "卸载:", "统计结果:"};
    for (int c = pagecol::kDeviceTask; c <= pagecol::kDeviceResult; ++c) {
        const std::string& cell = row[static_cast<std::size_t>(c)];
        if (!cell.empty()) line += std::string("  ") + kHeaders[c] + cell;
    }
    return TerminalSafe(line);
}

namespace {

// The line cut to fit width cells (wide characters take two), so that no line
// wraps and the in-place redraw keeps its count of lines.
std::string FitWidth(const std::string& line, std::size_t width) {
    std::size_t cells = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t w = length >= 3 ? 2 : 1;
        if (cells + w > width) return line.substr(0, i);
        cells += w;
        i += length;
    }
    return line;
}

}  // namespace

void CTerminalView::DrawProgress(bool final) {
    if (m_err == nullptr || (!m_dirty && !final)) return;
    const std::int64_t now = plat::NowRealMs();
    if (m_tty && !final && now - m_lastDrawMs < 200) return;
    m_lastDrawMs = now;
    m_dirty = false;
    std::vector<std::string> lines;
    for (std::size_t s = 0; s < m_deviceRows.size(); ++s) lines.push_back(ProgressLine(s));
    if (m_tty) {
        winsize size{};
        if (ioctl(fileno(m_err), TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
            for (std::string& line : lines) line = FitWidth(line, size.ws_col - 1u);
        std::string text;
        if (m_drawnLines > 0) text += "\x1b[" + std::to_string(m_drawnLines) + "A\r";
        for (const std::string& line : lines) text += "\x1b[2K" + line + "\n";
        text += "\x1b[J";
        std::fputs(text.c_str(), m_err);
        m_drawnLines = final ? 0 : lines.size();
    } else {
        for (std::size_t s = 0; s < lines.size(); ++s)
            if (s >= m_shown.size() || m_shown[s] != lines[s]) std::fprintf(m_err, "%s\n", lines[s].c_str());
    }
    m_shown = lines;
    std::fflush(m_err);
}
