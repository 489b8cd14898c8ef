/*
 * Runs the studio's top-level window: one surface draws the menu bar and the content, and child
 * surfaces carry an open menu, the settings sheet, one alert at a time and an embedded effect
 * view. Parts holds the state they all share and is the main surface's delegate; each child keeps
 * a reference to it and reaches the others through it. Work that could destroy the surface whose
 * event asked for it is queued with later and runs at the start of the next idle pass. Each idle
 * pass then reads the content's snapshot, lays out again, syncs the effect view, sheet, alert and
 * menu, grows the window and grabs the menu's shortcuts once.
 */
#include "studio/window/StudioWindow.h"

#include "panel/window/WindowEvents.h"
#include "studio/Console.h"
#include "studio/window/CairoSurface.h"
#include "studio/window/EffectViewHost.h"
#include "studio/window/KeyCommands.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string_view>
#include <tuple>

namespace tolvane::studio {

namespace {

// fitWindow widens the window to at least this while the sheet is open.
constexpr double kSheetMinimumWidth = 600;
constexpr unsigned kKeyEscape = 0x1B;
// The Control bit in the modifiers that key() receives.
constexpr unsigned kModifierControl = 1u << 1u;
// grabShortcuts takes only shortcuts of exactly this prefix plus one character: "Ctrl+Q" has 6
// characters, 5 for the prefix and 1 for the letter.
constexpr std::string_view kControlShortcut = "Ctrl+";  // a menu item's "Ctrl+Q"

// A child surface draws from its own top-left, so its layouts use its frame moved to the origin:
// {10, 30, 400, 300} becomes {0, 0, 400, 300}.
Rect local(const Rect& frame) { return Rect{0, 0, frame.width, frame.height}; }

}  // namespace

// An open menu in a child window below its title.
class MenuChild final : public SurfaceDelegate {
public:
    MenuChild(StudioWindow::Parts& parts, std::vector<MenuItem> items);
    void draw(cairo_t* cr, double, double) override;
    void motion(double x, double y) override;
    void mouse(bool press, double x, double y) override;
    // Takes the new items every time, so their actions stay current, but lays out and repaints
    // only when a title, an enabled flag or the count differs.
    void refresh(std::vector<MenuItem> items);
    // Drops the surface and makes a new one, which puts it above every child made before; it sits
    // under the menu title, at the title's x.
    void remake();

private:
    StudioWindow::Parts& parts_;
    std::vector<MenuItem> items_;
    MenuLayout layout_;
    // The enabled row under the pointer; empty when the pointer is over none.
    std::optional<std::size_t> highlighted_;
    std::unique_ptr<CairoSurface> surface_;
};

// The settings sheet in a child window over the whole content.
class SheetChild final : public SurfaceDelegate {
public:
    SheetChild(StudioWindow::Parts& parts, SettingsView& view);
    ~SheetChild() override;
    SettingsView& view() const { return view_; }
    void draw(cairo_t* cr, double width, double height) override;
    void mouse(bool press, double x, double y) override;
    void motion(double x, double y) override;
    void key(unsigned key, unsigned modifiers) override;
    void update(const Rect& frame);
    void remake();
    double naturalHeight() const { return layout_.naturalHeight; }

private:
    void relayout();
    void act(SheetControl control);

    StudioWindow::Parts& parts_;
    SettingsView& view_;
    // In the parent window's coordinates; the layout uses it moved to the origin.
    Rect frame_;
    SettingsSheetLayout layout_;
    SheetControl pressed_ = SheetControl::none;
    // Set by a press on the hiss slider: until release, motion moves the slider and no control is
    // armed.
    bool dragging_ = false;
    // What the sheet last showed, as one string; update repaints only when it or the frame
    // changes.
    std::string shownKey_;
    std::unique_ptr<CairoSurface> surface_;
};

// An alert in a child window over the whole content.
class AlertChild final : public SurfaceDelegate {
public:
    AlertChild(StudioWindow::Parts& parts, Alert alert);
    ~AlertChild() override;
    void draw(cairo_t* cr, double, double) override;
    void mouse(bool press, double x, double y) override;
    void key(unsigned key, unsigned modifiers) override;
    void update(const Rect& frame);
    void remake();

private:
    void choose(std::size_t index);

    StudioWindow::Parts& parts_;
    Alert alert_;
    Rect frame_;
    AlertLayout layout_;
    std::optional<std::size_t> pressed_;
    bool chosen_ = false;  // a button was chosen: the alert is closing and takes no more input
    std::unique_ptr<CairoSurface> surface_;
};

// Shared by the window and every child, which keep a reference to it; it must outlive all of them.
struct StudioWindow::Parts final : SurfaceDelegate {
    Parts(DGL::Application& a, const StudioResources& r, WindowContent& c, std::function<std::vector<MenuItem>()> m,
          double g)
        : app(a), resources(r), renderer(r), content(c), applicationMenu(std::move(m)), margin(g) {}

    const TextMetrics& metrics() const { return resources.metrics(); }
    // The content's area: the window below the menu bar.
    Rect contentArea() const {
        // The height is clamped at 0 when the window is shorter than the menu bar.
        return Rect{0, kMenuBarHeight, static_cast<double>(window->width()),
                    std::max(0.0, static_cast<double>(window->height()) - kMenuBarHeight)};
    }
    uintptr_t handle() const { return window->nativeWindowHandle(); }

    // A dialog (the sheet, an alert) has the keyboard while it is up. The window's connection is
    // known once it has drawn, which it has before any dialog opens.
    void giveKeyboardTo(CairoSurface& dialog) {
        // When the connection is not known yet, or the dialog is not viewable, the toolkit's own
        // focus call is used instead.
        if (window->connection() == nullptr || !giveKeyboard(window->connection(), dialog.nativeWindowHandle()))
            dialog.focus();
    }
    // As a dialog goes, the keyboard it had comes back to the window.
    void takeKeyboardBackFrom(const CairoSurface& dialog) {
        void* connection = window->connection();
        if (connection == nullptr) return;
        // The keyboard is taken back only when the closing dialog still has it or nobody has it;
        // when it has moved elsewhere, such as into the effect view, it is left there.
        const uintptr_t owner = keyboardOwner(connection);
        if (owner == dialog.nativeWindowHandle() || owner == 0) giveKeyboard(connection, handle());
    }

    void relayout() {
        menuBar = layoutMenuBar(window->width(), "Tolvane", metrics());
        contentLayout = layoutContent(contentArea(), snapshot, margin, metrics());
    }

    // The window grows to what its content and an open sheet need; it never shrinks by itself.
    void fitWindow() {
        // Never smaller than the first message needs, so the menu always has room.
        double width = std::max(contentLayout.contentSize.width, kMessageMinimumWidth + 2 * margin);
        // The message minimum applies even when the content needs less.
        double height = std::max(contentLayout.contentSize.height, kMessageMinimumHeight + 2 * margin);
        if (sheet) {
            width = std::max(width, kSheetMinimumWidth);
            height = std::max(height, sheet->naturalHeight());
        }
        // Rounded up so that the content always fits: a width of 600.4 becomes 601.
        const auto w = static_cast<unsigned>(std::ceil(width));
        const auto h = static_cast<unsigned>(std::ceil(height + kMenuBarHeight));
        // The minimum is set on every pass, but the size is only ever raised, never lowered to the
        // content.
        window->setMinimumSize(w, h);
        if (window->width() < w || window->height() < h) {
            window->setSize(std::max(window->width(), w), std::max(window->height(), h));
            // Lays out at once for the new size, without waiting for draw to see the change.
            relayout();
            window->repaint();
        }
    }

    void draw(cairo_t* cr, double width, double height) override {
        // Lays out again only when the drawn size differs from the size last laid out for,
        // compared as whole pixels.
        if (static_cast<unsigned>(width) != lastWidth || static_cast<unsigned>(height) != lastHeight) {
            lastWidth = static_cast<unsigned>(width);
            lastHeight = static_cast<unsigned>(height);
            relayout();
        }
        renderer.drawContent(cr, contentLayout, playPressed);
        // Drawn after the content so that it lies on top; the title shows as open while a menu
        // exists.
        renderer.drawMenuBar(cr, menuBar, menu != nullptr);
    }

    void mouse(bool press, double x, double y) override {
        // A press on the title toggles the menu, whether or not it is open.
        if (press && menuBar.titleFrame.contains(x, y)) {
            toggleMenu();
            return;
        }
        if (menu) {
            // A press anywhere else closes the menu and does nothing more.
            if (press) later([this] { closeMenu(); });
            return;
        }
        // The play button may be absent, and then nothing here is armed.
        const bool onPlay = contentLayout.playButton && contentLayout.playButton->contains(x, y);
        if (press) {
            playPressed = onPlay;
        } else {
            // Play fires only when both the press and the release land on the button.
            if (playPressed && onPlay) content.pressPlay();
            playPressed = false;
        }
        window->repaint();
    }

    void key(unsigned key, unsigned modifiers) override {
        // Escape closes an open menu and is used up by doing so.
        if (key == kKeyEscape && menu) {
            later([this] { closeMenu(); });
            return;
        }
        // Only Control with a 7-bit key counts; the key is upper-cased to match the menu's text,
        // so 'q' becomes "Ctrl+Q".
        if ((modifiers & kModifierControl) == 0 || key >= 128) return;
        // The menu's shortcuts ("Ctrl+Q").
        const std::string shortcut = std::string(kControlShortcut) + static_cast<char>(std::toupper(static_cast<int>(key)));
        for (MenuItem& item : applicationMenu()) {
            // Every enabled item whose shortcut matches has its action queued, so two items that
            // share a shortcut both run.
            if (item.enabled && item.shortcut == shortcut && item.action) later(item.action);
        }
    }

    // The menu's shortcuts come here wherever the keyboard is in the window: in the sheet, an
    // alert, or the effect's view, whose process would take them otherwise. The window's
    // connection is known once it has drawn.
    void grabShortcuts() {
        if (shortcutsGrabbed || window->connection() == nullptr) return;
        // Set before the loop, so a letter that fails to grab is reported once and is not tried
        // again.
        shortcutsGrabbed = true;
        for (const MenuItem& item : applicationMenu()) {
            if (item.shortcut.size() != kControlShortcut.size() + 1 || !item.shortcut.starts_with(kControlShortcut)) continue;
            if (!grabControlKey(window->connection(), handle(), item.shortcut.back()))
                printLine("Tolvane: The keyboard has no key for " + item.shortcut + "; it works only where the window has the keyboard.");
        }
    }

    void toggleMenu() {
        if (menu) {
            // Opening happens at once; closing is deferred, because the event may come from the
            // menu's own surface.
            later([this] { closeMenu(); });
        } else {
            menu = std::make_unique<MenuChild>(*this, applicationMenu());
            window->repaint();
        }
    }

    void closeMenu() {
        menu.reset();
        window->repaint();
    }

    // Work that must not run inside the event that asked for it (it may close that event's window).
    void later(std::function<void()> work) { deferred.push_back(std::move(work)); }

    void updateEffectView() {
        // The effect view exists only while the snapshot asks for it and the content has a
        // controller; otherwise the host is dropped.
        const bool showsView = snapshot.effectArea == ContentSnapshot::EffectArea::effectView;
        const auto controller = showsView ? content.effectViewController() : nullptr;
        if (!controller) {
            effect.reset();
            return;
        }
        Rect frame = contentLayout.effectArea;
        // A different controller gets a new host; the old host is dropped first. The new host lies
        // above the children made before it, so those are remade.
        if (!effect || effect->controller() != controller) {
            effect.reset();
            effect = EffectViewHost::make(app, handle(), resources, controller, frame);
            restackAboveEffect();
        } else {
            effect->setFrame(frame);
        }
        // make may leave the host empty, so it is checked before each idle call.
        if (effect) effect->idle();
    }

    // Children made later lie above those made earlier: the menu, sheet and alert go above a
    // newly embedded effect view.
    void restackAboveEffect() {
        // Remade in this order, the menu ends up topmost and the alert lies above the sheet.
        if (sheet) sheet->remake();
        if (alert) alert->remake();
        if (menu) menu->remake();
    }

    void updateSheet() {
        SettingsView* view = content.settingsSheet();
        if (!view) {
            sheet.reset();
            return;
        }
        // A new sheet is made when the content offers a different view; the alert and menu are
        // remade to stay above it.
        if (!sheet || &sheet->view() != view) {
            sheet.reset();
            sheet = std::make_unique<SheetChild>(*this, *view);
            if (alert) alert->remake();
            if (menu) menu->remake();
        }
        // Runs on every pass; the sheet repaints only when what it shows has changed.
        sheet->update(contentArea());
    }

    void showNextAlert() {
        // One alert at a time, first in first out; the next one appears on the pass after the
        // current one is reset.
        if (alert || alerts.empty()) return;
        alert = std::make_unique<AlertChild>(*this, std::move(alerts.front()));
        alerts.pop_front();
        if (menu) menu->remake();
    }

    void idle() {
        // Each job is moved out and popped before it runs, so a job that queues more work appends
        // it behind, and that work still runs in this same pass.
        while (!deferred.empty()) {
            auto work = std::move(deferred.front());
            deferred.pop_front();
            work();
        }
        ContentSnapshot now = content.snapshot();
        // Lays out and repaints only when the content's snapshot has changed.
        if (now != snapshot) {
            snapshot = std::move(now);
            relayout();
            window->repaint();
        }
        // The effect view goes first, since a new host remakes the sheet and the alert that
        // already exist; the sheet goes before the alert.
        updateEffectView();
        updateSheet();
        showNextAlert();
        if (alert) alert->update(contentArea());
        if (menu) menu->refresh(applicationMenu());
        // Runs after updateSheet, since it reads the sheet's natural height.
        fitWindow();
        grabShortcuts();
    }

    DGL::Application& app;
    const StudioResources& resources;
    StudioRenderer renderer;
    WindowContent& content;
    std::function<std::vector<MenuItem>()> applicationMenu;
    double margin;

    std::unique_ptr<CairoSurface> window;
    // The size draw last laid out for; starting at 0 makes the first draw lay out.
    unsigned lastWidth = 0, lastHeight = 0;
    ContentSnapshot snapshot;
    ContentLayout contentLayout;
    MenuBarLayout menuBar;
    // Set by a press on the play button; it decides whether the release plays.
    bool playPressed = false;
    bool shortcutsGrabbed = false;
    std::deque<std::function<void()>> deferred;

    std::unique_ptr<EffectViewHost> effect;
    std::unique_ptr<SheetChild> sheet;
    std::unique_ptr<AlertChild> alert;
    // Alerts waiting behind the one on screen.
    std::deque<Alert> alerts;
    std::unique_ptr<MenuChild> menu;
};

// --- the menu

MenuChild::MenuChild(StudioWindow::Parts& parts, std::vector<MenuItem> items) : parts_(parts), items_(std::move(items)) {
    remake();
}

void MenuChild::remake() {
    layout_ = layoutMenu(0, 0, items_, parts_.metrics());
    // The old surface is destroyed before the new one is made.
    surface_.reset();
    surface_ = std::make_unique<CairoSurface>(
        parts_.app, parts_.handle(), *this,
        Rect{parts_.menuBar.titleFrame.x, kMenuBarHeight, layout_.frame.width, layout_.frame.height});
}

void MenuChild::refresh(std::vector<MenuItem> items) {
    bool changed = items.size() != items_.size();
    for (std::size_t i = 0; !changed && i < items.size(); ++i) {
        changed = items[i].title != items_[i].title || items[i].enabled != items_[i].enabled;
    }
    items_ = std::move(items);
    if (!changed) return;
    layout_ = layoutMenu(0, 0, items_, parts_.metrics());
    // Only the size changes; the surface stays under the title.
    surface_->setSize(static_cast<unsigned>(layout_.frame.width), static_cast<unsigned>(layout_.frame.height));
    surface_->repaint();
}

void MenuChild::draw(cairo_t* cr, double, double) { parts_.renderer.drawMenu(cr, layout_, highlighted_); }

void MenuChild::motion(double x, double y) {
    const auto row = enabledMenuRowAt(layout_, x, y);
    // Repaints only when the highlighted row changes.
    if (row == highlighted_) return;
    highlighted_ = row;
    surface_->repaint();
}

void MenuChild::mouse(bool press, double x, double y) {
    // A menu item acts on release, not on press.
    if (press) return;
    const auto row = enabledMenuRowAt(layout_, x, y);
    if (!row) return;
    auto action = items_[*row].action;
    // The menu may be closed before this runs (Escape in the same turn), so only the window's parts
    // are reached from it.
    StudioWindow::Parts& parts = parts_;
    // The job holds the parts and a copy of the action, not this: closeMenu destroys this
    // MenuChild before the action runs.
    parts.later([&parts, action] {
        parts.closeMenu();
        if (action) action();
    });
}

// --- the sheet

SheetChild::SheetChild(StudioWindow::Parts& parts, SettingsView& view) : parts_(parts), view_(view) {
    // The layout is made before the surface, because the surface draws from it.
    frame_ = parts_.contentArea();
    view_.appear();
    relayout();
    remake();
}

SheetChild::~SheetChild() {
    // Returns the keyboard to the window as the sheet goes.
    if (surface_) parts_.takeKeyboardBackFrom(*surface_);
}

void SheetChild::remake() {
    surface_.reset();
    surface_ = std::make_unique<CairoSurface>(parts_.app, parts_.handle(), *this, frame_);
    // Every new surface takes the keyboard, including one remade for stacking.
    parts_.giveKeyboardTo(*surface_);
}

void SheetChild::relayout() { layout_ = layoutSettingsSheet(local(frame_), view_, parts_.metrics()); }

void SheetChild::update(const Rect& frame) {
    // Lets the view refresh itself before its values are read into the key.
    view_.update();
    // What the sheet shows, read through its bindings each time.
    const std::string key = std::to_string(view_.isStandalone()) + std::to_string(view_.monoSumOn()) +
                            std::to_string(view_.hissOn()) + std::to_string(view_.hissLevel()) + "|" +
                            view_.currentInputDeviceName() + "|" + view_.currentOutputDeviceName() + "|" +
                            std::to_string(frame.width) + "x" + std::to_string(frame.height);
    if (key == shownKey_ && frame == frame_) return;
    shownKey_ = key;
    if (!(frame == frame_)) {
        frame_ = frame;
        // The surface is moved only when the frame itself changed, not when only the values did.
        surface_->setFrame(frame_);
    }
    relayout();
    surface_->repaint();
}

void SheetChild::draw(cairo_t* cr, double, double) { parts_.renderer.sheet().draw(cr, layout_, pressed_); }

void SheetChild::mouse(bool press, double x, double y) {
    if (parts_.menu) {
        // While a menu is open, a press anywhere on the sheet closes it and does nothing more.
        if (press) parts_.later([this] { parts_.closeMenu(); });
        return;
    }
    const SheetControl control = hitTestSheet(layout_, x, y);
    if (press) {
        // A press on the slider starts a drag and moves the slider at once; any other control is
        // only armed and acts on release.
        dragging_ = control == SheetControl::hissSlider;
        pressed_ = dragging_ ? SheetControl::none : control;
        if (dragging_) view_.moveHissSlider(sheetSliderValueAt(layout_, x));
    } else {
        // A control acts only when the release lands on the control that was armed.
        if (!dragging_ && control == pressed_) act(control);
        dragging_ = false;
        pressed_ = SheetControl::none;
    }
    surface_->repaint();
}

void SheetChild::motion(double x, double) {
    if (dragging_) view_.moveHissSlider(sheetSliderValueAt(layout_, x));
}

void SheetChild::key(unsigned key, unsigned) {
    // The platform's own dismissal of a sheet.
    if (key == kKeyEscape) view_.done();
}

void SheetChild::act(SheetControl control) {
    switch (control) {
    case SheetControl::done: view_.done(); break;
    case SheetControl::loop: view_.selectLoop(); break;
    case SheetControl::stereo: view_.selectStereo(); break;
    case SheetControl::mono: view_.selectMono(); break;
    case SheetControl::hissOff: view_.selectHissOff(); break;
    case SheetControl::hissOn: view_.selectHissOn(); break;
    case SheetControl::rate: view_.rateTolvane(); break;
    case SheetControl::makerLink: view_.openMakerSite(); break;
    // The slider acts through dragging, and none has no action.
    case SheetControl::hissSlider:
    case SheetControl::none: break;
    }
}

// --- alerts

AlertChild::AlertChild(StudioWindow::Parts& parts, Alert alert) : parts_(parts), alert_(std::move(alert)) {
    // Covers the whole content area, like the sheet.
    frame_ = parts_.contentArea();
    layout_ = layoutAlert(local(frame_), alert_, parts_.metrics());
    remake();
}

AlertChild::~AlertChild() {
    // Returns the keyboard to the window as the alert goes.
    if (surface_) parts_.takeKeyboardBackFrom(*surface_);
}

void AlertChild::remake() {
    surface_.reset();
    surface_ = std::make_unique<CairoSurface>(parts_.app, parts_.handle(), *this, frame_);
    parts_.giveKeyboardTo(*surface_);
}

void AlertChild::update(const Rect& frame) {
    // Lays out again and moves only when the content area has changed.
    if (frame == frame_) return;
    frame_ = frame;
    layout_ = layoutAlert(local(frame_), alert_, parts_.metrics());
    surface_->setFrame(frame_);
    surface_->repaint();
}

void AlertChild::draw(cairo_t* cr, double, double) { parts_.renderer.drawAlert(cr, layout_, pressed_); }

void AlertChild::mouse(bool press, double x, double y) {
    const auto button = alertButtonAt(layout_, x, y);
    if (press) {
        pressed_ = button;
    } else {
        // A button is chosen only when the press and the release are both on it.
        if (button && button == pressed_) choose(*button);
        pressed_.reset();
    }
    surface_->repaint();
}

void AlertChild::key(unsigned key, unsigned) {
    // Enter chooses the last button and Escape the first: with two buttons, Enter chooses index 1.
    // With no buttons, neither key does anything.
    if ((key == '\r' || key == '\n') && !alert_.buttons.empty()) choose(alert_.buttons.size() - 1);
    if (key == kKeyEscape && !alert_.buttons.empty()) choose(0);
}

void AlertChild::choose(std::size_t index) {
    // Only the first choice counts, because the alert stays up until the deferred job runs.
    if (chosen_) return;
    chosen_ = true;
    auto action = alert_.buttons[index].action;
    StudioWindow::Parts& parts = parts_;
    // Resetting parts.alert destroys this AlertChild, so the job holds only the parts and a copy
    // of the action.
    parts.later([&parts, action] {
        parts.alert.reset();
        if (action) action();
    });
}

// --- the window

StudioWindow::StudioWindow(DGL::Application& app, const StudioResources& resources, WindowContent& content,
                           std::function<std::vector<MenuItem>()> applicationMenu, double margin)
    : parts_(std::make_unique<Parts>(app, resources, content, std::move(applicationMenu), margin)) {
    Parts& p = *parts_;
    p.snapshot = content.snapshot();
    // Laid out against an empty area only to learn the size the content needs, which becomes the
    // window's first size.
    const ContentLayout first = layoutContent(Rect{}, p.snapshot, margin, p.metrics());
    p.window = std::make_unique<CairoSurface>(app, p, static_cast<unsigned>(std::ceil(first.contentSize.width)),
                                              static_cast<unsigned>(std::ceil(first.contentSize.height + kMenuBarHeight)),
                                              "Tolvane");
    // Only now, because relayout reads the window's width.
    p.relayout();
    content.appear();
}

StudioWindow::~StudioWindow() {
    Parts& p = *parts_;
    // The children go first, while the window still exists: the sheet's and alert's destructors
    // hand the keyboard back to it. The content is told last.
    p.menu.reset();
    p.alert.reset();
    p.sheet.reset();
    p.effect.reset();
    p.content.disappear();
}

void StudioWindow::idle() { parts_->idle(); }

void StudioWindow::waitForEvents(int wakeFd, std::optional<std::chrono::nanoseconds> timeout) {
    // Waits on the main window's connection, or on wakeFd, until there is something to do or the
    // timeout ends.
    panel::waitForWindowEvents(parts_->window->connection(), wakeFd, timeout);
}

// The alert is only queued here; the next idle pass shows it, or it waits until the alert on
// screen closes.
void StudioWindow::showAlert(Alert alert) { parts_->alerts.push_back(std::move(alert)); }

void StudioWindow::setCloseHandler(std::function<void()> handler) { parts_->window->setCloseHandler(std::move(handler)); }

}  // namespace tolvane::studio
