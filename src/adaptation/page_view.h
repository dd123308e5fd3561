#pragma once
// What the adaptation page's logic shows, in the page's own words. The Qt page,
// the terminal view and the tests' recording view implement it. Every call
// comes on the logic's owner thread; texts are UTF-8.
#include <string>
#include <vector>

#include "foundation/settings.h"

// Task list columns: 0 "序号", 1 "APK名称", 2 "当前状态", 3 "操作".
// Device list columns: 0 "序号", 1 "品牌", 2 "型号", 3 "版本", 4 "连接状态",
// 5 "任务名称", 6 "进度", 7 "安装", 8 "运行", 9 "卸载", 10 "统计结果".
namespace pagecol {
inline constexpr int kTaskColumns = 4;
inline constexpr int kTaskState = 2;
inline constexpr int kDeviceColumns = 11;
inline constexpr int kDeviceLine = 4;
inline constexpr int kDeviceTask = 5;
inline constexpr int kDeviceProgress = 6;
inline constexpr int kDeviceResult = 10;
}  // namespace pagecol

// The rounds box (edit 1002), the folder box (edit 1004) and the version text
// come from ISettingView.
class IAdaptPageView : public ISettingView {
  public:
    // The rounds box takes at most this many characters.
    virtual void LimitRoundsText(int chars) = 0;

    // Task list (one row per package of the run) and device list (one row per slot).
    virtual void InsertTaskRow(int row, const std::string& number) = 0;
    virtual void SetTaskCell(int row, int column, const std::string& text) = 0;
    virtual void DeleteAllTaskRows() = 0;
    virtual void InsertDeviceRow(int row, const std::string& number) = 0;
    virtual void SetDeviceCell(int row, int column, const std::string& text) = 0;
    virtual void DeleteAllDeviceRows() = 0;

    // Tree of the local APK files, each item with its index in the scan's list.
    virtual void ClearApkTree() = 0;
    virtual void AddApkTreeItem(const std::string& name, int data) = 0;
    // The data of every ticked item, in tree order.
    virtual std::vector<int> CheckedApkItems() const = 0;
    // Tree of the queued network tasks.
    virtual void ClearNetTaskTree() = 0;
    virtual void AddNetTaskTreeItem(const std::string& name) = 0;

    // A message box with an OK button; an empty caption means none of its own.
    virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
    // A short line of what the page is doing (status bar, terminal).
    virtual void ShowStatus(const std::string& /*text*/) {}
};
