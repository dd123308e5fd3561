#pragma once
// The terminal view of the adaptation page: the edit boxes hold what the
// command line gave, every APK the scan lists counts as ticked, message boxes
// become lines on standard error, and the device list becomes the progress:
// one line per phone, redrawn in place on a terminal, plain lines otherwise.
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "adaptation/page_view.h"

class CTerminalView : public IAdaptPageView {
  public:
    // folder: the APK folder the page scans; rounds: the rounds box ("" keeps
    // the settings' value). err: where messages and progress go.
    CTerminalView(std::string folder, std::string rounds, std::FILE* err);

    // ISettingView
    void SetRoundsText(const std::string& text) override;
    void SetFolderText(const std::string& /*text*/) override {}
    void SetVersionText(const std::string& /*text*/) override {}
    std::string RoundsText() const override { return m_rounds; }
    std::string FolderText() const override { return m_folder; }

    // IAdaptPageView
    void LimitRoundsText(int /*chars*/) override {}
    void InsertTaskRow(int row, const std::string& number) override;
    void SetTaskCell(int row, int column, const std::string& text) override;
    void DeleteAllTaskRows() override { m_taskRows.clear(); }
    void InsertDeviceRow(int row, const std::string& number) override;
    void SetDeviceCell(int row, int column, const std::string& text) override;
    void DeleteAllDeviceRows() override;
    void ClearApkTree() override { m_tree.clear(); }
    void AddApkTreeItem(const std::string& name, int data) override;
    std::vector<int> CheckedApkItems() const override;
    void ClearNetTaskTree() override {}
    void AddNetTaskTreeItem(const std::string& /*name*/) override {}
    void ShowMessage(const std::string& text, const std::string& caption) override;
    // A line of the command's own above the progress ("velmora-cli: " + text).
    void Note(const std::string& text);

    // The file names the scan listed, in tree order.
    std::vector<std::string> TreeNames() const;
    // Every message box shown so far.
    const std::vector<std::string>& Messages() const { return m_messages; }
    // Called with (slot, text) when a device row's result column changes.
    std::function<void(int, const std::string&)> onResultCell;
    // A label for a slot's current package (e.g. "com.example.game r2/3"), "" when none.
    std::function<std::string(int slot)> packageLabel;

    // Draws the progress lines that changed: in place at most every 200 ms on
    // a terminal (final: now, and leaves them standing), else one plain line
    // per change.
    void DrawProgress(bool final = false);

  private:
    using DeviceRow = std::array<std::string, pagecol::kDeviceColumns>;
    std::string ProgressLine(std::size_t slot) const;

    std::string m_folder;
    std::string m_rounds;
    bool m_roundsGiven;
    std::FILE* m_err;
    bool m_tty;
    std::vector<std::array<std::string, pagecol::kTaskColumns>> m_taskRows;
    std::vector<DeviceRow> m_deviceRows;
    std::vector<std::pair<std::string, int>> m_tree;
    std::vector<std::string> m_messages;
    std::vector<std::string> m_shown;  // the progress lines as last drawn
    std::size_t m_drawnLines = 0;      // lines standing below the cursor's line start (tty)
    std::int64_t m_lastDrawMs = 0;
    bool m_dirty = false;
};
