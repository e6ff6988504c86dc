// The monitor's displayed texts in its four languages.
#include <cstdio>

#include "Monitor.h"

MonitorTexts texts;

namespace {

struct LanguageTexts {
    const char* start;
    const char* stop;
    const char* restart;
    const char* about;
    const char* language;
    const char* tradChinese;
    const char* english;
    const char* japanese;
    const char* simpChinese;
    const char* systemHint;
    const char* screenshots;
    const char* debugOff;
    const char* debugOn;
    const char* quit;
    const char* turnedOn;
    const char* turnedOff;
    const char* alreadyRestarted;
    const char* switchTo;
    const char* screenshotDone;
    const char* version;
    const char* aboutShort;
    const char* aboutLong;
    const char* screenshotFailed;
    const char* debugOnFailed;
    const char* trayUnseen;
};

const LanguageTexts kEnglish = {
    "Start", "Stop", "Restart", "About", "Language", "TradChinese", "English", "Japanese", "SimpChinese",
    "System hint", "Screenshots", "Turn off debug mode", "Turn on debug mode", "Quit", "turned on",
    "turned off", "already restarted", "Switch to", "Output ==FileName== to desktop success", "Version:",
    "=InstallerVersion=Copyright (C) 2023 =Publisher=. All rights reserved.",
    "=InstallerVersion==KestrovanName= service version =ServerVersion=\n"
    "=KestrovanName= monitor version =MonitorVersion=\n"
    "Copyright (C) 2023 =Publisher=. All rights reserved.",
    "Output ==FileName== to desktop failed",
    "Debug mode is on, but ==FileName== could not be written",
    "No tray on this desktop shows the TarvikKestrovan icon. Click this notice for its menu; starting "
    "TarvikKestrovan Monitor again shows its About box.",
};

const LanguageTexts kTradChinese = {
    "啟動", "停止", "重新啟動", "關於", "語言", "繁體中文", "英文", "日文", "簡體中文",
    "系統提示", "螢幕截圖", "關閉除錯模式", "開啟除錯模式", "離開", "已啟動",
    "已關閉", "已重新啟動", "切換至", "已成功輸出 ==FileName== 至桌面", "版本：",
    "=InstallerVersion=Copyright (C) 2023 =Publisher=. 版權所有。",
    "=InstallerVersion==KestrovanName= 服務版本 =ServerVersion=\n"
    "=KestrovanName= 監控程式版本 =MonitorVersion=\n"
    "Copyright (C) 2023 =Publisher=. 版權所有。",
    "輸出 ==FileName== 至桌面失敗",
    "已開啟除錯模式，但無法寫入 ==FileName==",
    "此桌面沒有可顯示 TarvikKestrovan 圖示的系統匣。按一下此通知即可開啟選單；"
    "再次啟動 TarvikKestrovan Monitor 會顯示關於視窗。",
};

const LanguageTexts kSimpChinese = {
    "启动", "停止", "重新启动", "关于", "語言", "繁体中文", "英文", "日文", "简体中文",
    "系统提示", "萤幕截图", "关闭除错模式", "开启除错模式", "退出", "已启动",
    "已关闭", "已重新启动", "切换至", "已成功輸出 ==FileName== 至桌面", "版本：",
    "=InstallerVersion=Copyright (C) 2023 =Publisher=. 版权所有。",
    "=InstallerVersion==KestrovanName= 服务版本 =ServerVersion=\n"
    "=KestrovanName= 监控程序版本 =MonitorVersion=\n"
    "Copyright (C) 2023 =Publisher=. 版权所有。",
    "输出 ==FileName== 至桌面失败",
    "已开启除错模式，但无法写入 ==FileName==",
    "此桌面没有可显示 TarvikKestrovan 图标的系统托盘。单击此通知即可打开菜单；"
    "再次启动 TarvikKestrovan Monitor 会显示关于窗口。",
};

const LanguageTexts kJapan = {
    "起動する", "停止する", "再起動する", "バージョン情報", "語言", "繁体字中国語", "英語", "日本語",
    "簡体字中国語", "システムメッセージ", "スクリーンショット", "デバッグモードを停止する",
    "デバッグモードを起動する", "中止", "起動している", "停止している", "再起動している", "に切り替え",
    "デスクトップに ==FileName== を出力完了", "バージョン：",
    "=InstallerVersion=Copyright (C) 2023 =Publisher=. All rights reserved.",
    "=InstallerVersion==KestrovanName= サービス バージョン =ServerVersion=\n"
    "=KestrovanName= モニター バージョン =MonitorVersion=\n"
    "Copyright (C) 2023 =Publisher=. All rights reserved.",
    "デスクトップに ==FileName== を出力できませんでした",
    "デバッグモードを起動しましたが、==FileName== に書き込めませんでした",
    "このデスクトップには TarvikKestrovan のアイコンを表示するトレイがありません。この通知をクリックすると"
    "メニューが開きます。TarvikKestrovan Monitor をもう一度起動するとバージョン情報が表示されます。",
};

void put(char* buffer, const char* text) { std::snprintf(buffer, kTextBytes, "%s", text); }

}  // namespace

void buildTextTable(int32_t language) {
    const LanguageTexts* source = nullptr;
    switch (language) {
    case Language_English: source = &kEnglish; break;
    case Language_TradChinese: source = &kTradChinese; break;
    case Language_SimpChinese: source = &kSimpChinese; break;
    case Language_Japan: source = &kJapan; break;
    default: return;
    }
    put(texts.start, source->start);
    put(texts.stop, source->stop);
    put(texts.restart, source->restart);
    put(texts.about, source->about);
    put(texts.language, source->language);
    put(texts.tradChinese, source->tradChinese);
    put(texts.english, source->english);
    put(texts.japanese, source->japanese);
    put(texts.simpChinese, source->simpChinese);
    put(texts.systemHint, source->systemHint);
    put(texts.screenshots, source->screenshots);
    put(texts.debugOff, source->debugOff);
    put(texts.debugOn, source->debugOn);
    put(texts.quit, source->quit);
    put(texts.turnedOn, source->turnedOn);
    put(texts.turnedOff, source->turnedOff);
    put(texts.alreadyRestarted, source->alreadyRestarted);
    put(texts.switchTo, source->switchTo);
    put(texts.screenshotDone, source->screenshotDone);
    put(texts.version, source->version);
    put(texts.aboutShort, source->aboutShort);
    put(texts.aboutLong, source->aboutLong);
    put(texts.screenshotFailed, source->screenshotFailed);
    put(texts.debugOnFailed, source->debugOnFailed);
    put(texts.trayUnseen, source->trayUnseen);
}

const char* languageIdentifierName(int32_t language) {
    switch (language) {
    case Language_TradChinese: return "Language_TradChinese";
    case Language_English: return "Language_English";
    case Language_Japan: return "Language_Japan";
    case Language_SimpChinese: return "Language_SimpChinese";
    default: return "";
    }
}
