/*
 * Holds the text and order of the feature tour and picks the lessons that suit the number of
 * displays. Chapters and lessons are two separate tables joined only by the chapter id that each
 * lesson carries. Both are built once, on first use, and handed out by const reference, whereas
 * lessons() walks the full table and returns a new list of its own. That list keeps the table's
 * order, so the order written here is also the order of the offered tour.
 */
#include "core/deck/FeatureTourCatalog.h"

namespace tavelo {

const std::vector<FeatureTourChapter>& FeatureTourCatalog::chapters() {
    // The first value of each entry is the id that lessons name in their chapter field, and the
    // second is the title in Chinese. Changing an id means changing it in each lesson of that
    // chapter as well, since nothing here checks that the two tables agree.
    static const std::vector<FeatureTourChapter> chapters{
        {"basic", "触摸与键盘"},
        {"input", "输入与语音"},
        {"picture", "画面与应用"},
        {"transfer", "复制与传输"},
        {"more", "声音与设置"},
    };
    return chapters;
}

const std::vector<FeatureTourLesson>& FeatureTourCatalog::all() {
    // Lessons stand grouped by chapter, in the same order as the chapter table: five for basic,
    // four each for input, picture and transfer, and two for more. The order also matters inside a
    // chapter, because some texts speak of the next item: the touch lesson announces the trackpad,
    // and the trackpad lesson announces the practice that follows it. Moving or inserting a lesson
    // there makes those sentences wrong. The designated initialisers must keep the order in which
    // the fields are declared, or the table does not compile.
    static const std::vector<FeatureTourLesson> lessons{
        {
            .id = "touch",
            .chapter = "basic",
            .title = "先认识画面控制",
            .instruction = "点高亮的画面按钮。",
            .detail = "在这里调整触摸方式、捏合缩放和光标跟随。想精确移动指针，下一项会带你打开触摸板。",
            .gesture = "轻点",
            .targets = {"touch", "more"},
        },
        {
            .id = "trackpad",
            .chapter = "basic",
            .title = "把键盘变成触摸板",
            .instruction = "点高亮的手指键。",
            .detail = "键盘会变成浅灰色触摸区域，用于移动电脑指针，不会输入文字。也可以从键盘快速滑动进入；下一项会带你练习。",
            .gesture = "轻点",
            .targets = {"trackpad"},
        },
        {
            .id = "trackpadPractice",
            .chapter = "basic",
            .title = "在这里试试手势",
            .instruction = "在高亮区域滑动，再轻点一下。",
            .detail = "单指滑动移动指针；轻点单击；双指上下滑动滚动内容。这里会真实操作电脑，可把指针移到空白处练习。",
            .gesture = "滑动 · 轻点",
            .targets = {"trackpadArea"},
        },
        {
            .id = "restore",
            .chapter = "basic",
            .title = "随时返回键盘",
            .instruction = "点高亮的恢复键盘按钮。",
            .detail = "退出触摸板后就能继续输入。以后不必回到设置，直接用这个按钮切换。",
            .gesture = "轻点",
            .targets = {"keyboard.restore", "keyboard"},
        },
        {
            .id = "keyboard",
            .chapter = "basic",
            .title = "给电脑画面腾出空间",
            .instruction = "点高亮键收起或展开键盘。",
            .detail = "收起后会保留一排常用快捷键；需要打字时再展开。导览会跟随当前键盘布局重新定位。",
            .gesture = "轻点",
            .targets = {"keyboard"},
        },
        {
            .id = "system",
            .chapter = "input",
            .title = "使用熟悉的输入法",
            .instruction = "点高亮键打开系统输入法。",
            .detail = "中文候选词、手写和输入法自带的听写都在本机完成，确认后的文字会发送到电脑。",
            .gesture = "轻点",
            .targets = {"systemKeyboard"},
        },
        {
            .id = "fn",
            .chapter = "input",
            .title = "电脑快捷键就在这里",
            .instruction = "点 Fn 切换功能栏。",
            .detail = "Mac 常用 Command，Windows 常用 Ctrl。配合字母键可完成组合快捷键；Fn 可切换 F1–F12 和常用功能。",
            .gesture = "轻点",
            .targets = {"fn"},
        },
        {
            .id = "voice",
            .chapter = "input",
            .title = "用语音输入文字",
            .instruction = "找到高亮的麦克风键。",
            .detail = "按设置选择点按或按住说话，结束方式也以设置为准。首次使用按系统提示允许麦克风；文字会进入电脑当前输入位置。",
            .gesture = "按设置点按或按住",
            .targets = {"voice"},
        },
        {
            .id = "password",
            .chapter = "input",
            .title = "输入电脑密码",
            .instruction = "高亮的钥匙键用于输入密码。",
            .detail = "首次使用先配置这台电脑的密码；已保存时，轻点可能按提示填写到电脑当前输入位置。长按可管理密码，无需在导览中试填。",
            .gesture = "轻点 · 长按管理",
            .targets = {"password"},
        },
        {
            .id = "focus",
            .chapter = "picture",
            .title = "专注一个应用窗口",
            .instruction = "点高亮键开启或关闭聚焦。",
            .detail = "开启后，电脑前台窗口按当前可用区域适配。关闭后回到完整桌面；应用自身的最小尺寸可能限制适配效果。",
            .gesture = "轻点",
            .targets = {"focus"},
        },
        {
            .id = "dock",
            .chapter = "picture",
            .title = "切换电脑上的应用",
            .instruction = "点 Dock 中高亮的应用图标。",
            .detail = "电脑会切换到对应应用。红、黄、绿窗口按钮分别用于关闭、最小化和调整窗口大小。",
            .gesture = "轻点应用图标",
            .targets = {"dock", "dock.toggle"},
        },
        {
            .id = "displays",
            .chapter = "picture",
            .title = "切换电脑显示器",
            .instruction = "点高亮的切屏键。",
            .detail = "选择要查看的电脑屏幕。只有一个显示器时，界面和导览都会隐藏这一项。",
            .gesture = "轻点",
            .targets = {"displays", "touch"},
        },
        {
            .id = "media",
            .chapter = "picture",
            .title = "调节电脑音量和亮度",
            .instruction = "拖动滑条，或点音量、亮度按键。",
            .detail = "这些控件调节电脑。手机横屏可能使用小按键；亮度功能还取决于电脑和显示器是否支持。",
            .gesture = "拖动或轻点",
            .targets = {"media"},
        },
        {
            .id = "copy",
            .chapter = "transfer",
            .title = "复制电脑内容",
            .instruction = "记住高亮的复制键。",
            .detail = "平时先在电脑里选中内容，轻点此键在电脑内部复制；长按打开跨设备复制，把电脑剪贴板取到手机或平板。",
            .gesture = "轻点 · 长按跨设备",
            .targets = {"copy"},
        },
        {
            .id = "paste",
            .chapter = "transfer",
            .title = "把内容粘贴到电脑",
            .instruction = "记住高亮的粘贴键。",
            .detail = "平时先点电脑里的目标输入框，轻点此键在电脑内部粘贴；长按打开跨设备粘贴，把本设备的剪贴板发送到电脑。",
            .gesture = "轻点 · 长按跨设备",
            .targets = {"paste"},
        },
        {
            .id = "screenshot",
            .chapter = "transfer",
            .title = "截取电脑画面",
            .instruction = "需要截图时，点高亮的相机键。",
            .detail = "它启动电脑的截图工具；选择区域、确认和保存都在电脑上完成。现在也可以直接下一项。",
            .gesture = "轻点",
            .targets = {"screenshot"},
        },
        {
            .id = "files",
            .chapter = "transfer",
            .title = "发送文件或图片",
            .instruction = "点更多，再选「发送文件或图片」。",
            .detail = "选择本设备的文件并确认发送。复制、粘贴键的长按菜单也提供跨设备内容中转。",
            .gesture = "菜单：发送文件或图片",
            .targets = {"more"},
        },
        {
            .id = "audio",
            .chapter = "more",
            .title = "听电脑声音，或传回麦克风",
            .instruction = "点更多，打开声音选项。",
            .detail = "扬声器把电脑声音播放到本设备；虚拟麦克风把本设备声音送到电脑。两个功能独立控制，菜单会提示可用状态和驱动要求。",
            .gesture = "菜单：声音",
            .targets = {"more"},
        },
        {
            .id = "settings",
            .chapter = "more",
            .title = "以后也能随时找到导览",
            .instruction = "点更多，进入设置。",
            .detail = "在帮助分区选择「功能导览」，可以继续上次进度，也可以直接查看某个功能。屏幕和键盘布局设置也在这里。",
            .gesture = "菜单：设置",
            .targets = {"more"},
        },
    };
    // The reference stays valid until the program's static objects are destroyed, so callers can
    // keep it without copying the table.
    return lessons;
}

// Filters the full table for one computer. With two or more displays all 19 lessons are returned;
// with one, 18 remain and media directly follows dock. The lessons are copied, so a caller can
// change its list without touching the shared table.
std::vector<FeatureTourLesson> FeatureTourCatalog::lessons(int displays) {
    std::vector<FeatureTourLesson> offered;
    for (const auto& lesson : all()) {
        // Choosing a display makes sense only when there are at least two, and the lesson's own
        // text tells the user that it is hidden otherwise. A count of 0 or below is treated like
        // 1. The lesson is found by its id, so renaming it in the table without changing this
        // comparison would offer it to everyone.
        if (lesson.id == "displays" && displays < 2) continue;
        offered.push_back(lesson);
    }
    return offered;
}

}  // namespace tavelo
