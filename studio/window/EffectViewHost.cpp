/*
 * Builds the effect area's view from the controller the engine delivered. A remote controller gets
 * an empty Cairo surface that the effect's process embeds its view into. A generic controller's
 * parameter rows are drawn and driven here. make chooses the host by the controller's dynamic type
 * and returns null for any other type. Both hosts own a CairoSurface, a child of the given parent
 * window, and resize it only when setFrame brings a different frame. The generic host rebuilds its
 * layout from the controller's rows whenever it draws, handles a click or follows a drag, so
 * drawing and hit-testing use the same rectangles.
 */
#include "studio/window/EffectViewHost.h"

#include "platform/audiotoolbox/remote/RemoteAudioUnit.h"
#include "platform/coreaudiokit/AUGenericViewController.h"
#include "studio/Console.h"
#include "studio/ui/Drawing.h"
#include "studio/window/CairoSurface.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace tolvane::studio {

namespace {

// An empty window in the effect area that the effect's process puts its view into.
class RemoteViewHost final : public EffectViewHost, public SurfaceDelegate {
public:
    RemoteViewHost(DGL::Application& app, uintptr_t parent, std::shared_ptr<remote::RemoteViewController> view,
                   std::shared_ptr<AUViewController> controller, const Rect& frame)
        : view_(std::move(view)), controller_(std::move(controller)), frame_(frame) {
        // The surface comes first because its native window is the parent the remote view is
        // embedded into.
        surface_ = std::make_unique<CairoSurface>(app, parent, *this, frame_);
        view_->loadViewIfNeeded();
        // Embedding reports back asynchronously; a failure is only logged, and the area then shows
        // just the background.
        view_->embedInParentWindow(surface_->nativeWindowHandle(), [](std::optional<uint64_t> window, Error error) {
            if (!window) printLine("Tolvane: Could not show the effect's view: " + error.description());
        });
    }
    // The surface, the view's parent window, goes right after.
    ~RemoteViewHost() override { view_->removeBeforeParentWindowCloses(); }

    const std::shared_ptr<AUViewController>& controller() const override { return controller_; }
    void setFrame(const Rect& frame) override {
        // Repeated frames are ignored so the surface is not resized needlessly.
        if (frame == frame_) return;
        frame_ = frame;
        surface_->setFrame(frame_);
    }
    // Nothing to refresh here: the remote view is drawn by the other process.
    void idle() override {}
    void draw(cairo_t* cr, double width, double height) override {
        // Only the background is painted, behind the embedded view.
        fillRect(cr, Rect{0, 0, width, height}, StudioStyle::windowBackground);
    }

private:
    std::shared_ptr<remote::RemoteViewController> view_;
    std::shared_ptr<AUViewController> controller_;
    Rect frame_;
    std::unique_ptr<CairoSurface> surface_;
};

// Layout: a 150-wide name column, then the control, then a 90-wide value column, all at 12-point
// text.
constexpr double kNameWidth = 150;
constexpr double kValueWidth = 90;
constexpr double kFontSize = 12;

// The platform's generic view drawn here: a heading per group and one row per parameter, a
// slider, a switch or a menu (each click picks the next entry).
class GenericViewHost final : public EffectViewHost, public SurfaceDelegate {
public:
    GenericViewHost(DGL::Application& app, uintptr_t parent, const StudioResources& resources,
                    std::shared_ptr<AUGenericViewController> view, const Rect& frame)
        : resources_(resources), view_(std::move(view)), controller_(view_), frame_(frame) {
        view_->loadViewIfNeeded();
        surface_ = std::make_unique<CairoSurface>(app, parent, *this, frame_);
    }

    const std::shared_ptr<AUViewController>& controller() const override { return controller_; }
    void setFrame(const Rect& frame) override {
        if (frame == frame_) return;
        frame_ = frame;
        surface_->setFrame(frame_);
    }
    void idle() override {
        // Joins every row's value text, e.g. "0.50|On|", and repaints only when the result differs
        // from the last one, so values changed elsewhere still appear.
        std::string shown;
        for (const auto& row : view_->rows()) shown += row.valueText + "|";
        if (shown == shown_) return;
        shown_ = std::move(shown);
        surface_->repaint();
    }

    void draw(cairo_t* cr, double width, double height) override {
        const BundleFonts& fonts = resources_.fonts();
        const TextMetrics& metrics = resources_.metrics();
        fillRect(cr, Rect{0, 0, width, height}, Rgba::grey(0.16));
        useUnroundedTextMetrics(cr);
        // Text is centred vertically in each line: textTop = midY - lineHeight / 2.
        const double lineHeight = metrics.lineHeight(StudioFonts::system, kFontSize);
        for (const Line& line : lines(width)) {
            const double textTop = line.frame.midY() - lineHeight / 2;
            if (!line.row) {
                drawText(cr, fonts, textRun(metrics, line.heading, StudioFonts::systemBold, kFontSize,
                                            StudioStyle::secondaryText, line.frame.x, textTop));
                continue;
            }
            const GenericParameterRow& row = *line.row;
            drawText(cr, fonts, textRun(metrics, row.name, StudioFonts::system, kFontSize, StudioStyle::primaryText,
                                        line.frame.x, textTop));
            const Rect control = line.control;
            // The position along the range, e.g. min 0, max 10, value 2.5 gives 0.25. An empty or
            // inverted range gives 0, which avoids division by zero.
            const double fraction = row.maxValue > row.minValue ? (row.value - row.minValue) / (row.maxValue - row.minValue) : 0;
            if (row.kind == GenericParameterRow::Kind::slider) {
                // A 4-high track centred on the control, filled up to the fraction, with a knob of
                // radius 6 at that point.
                const Rect track{control.x, control.midY() - 2, control.width, 4};
                fillRoundedRect(cr, track, 2, Rgba::grey(0.3));
                fillRoundedRect(cr, Rect{track.x, track.y, track.width * fraction, 4}, 2, StudioStyle::selectionBackground);
                cairo_arc(cr, track.x + track.width * fraction, track.midY(), 6, 0, 2 * M_PI);
                cairo_set_source_rgb(cr, 0.86, 0.86, 0.86);
                cairo_fill(cr);
            } else if (row.kind == GenericParameterRow::Kind::toggle) {
                // On at 0.5 and above. The knob sits 9 from the left edge of the 34-wide pill when
                // off and 9 from the right edge, at x + 25, when on.
                const bool on = row.value >= 0.5f;
                const Rect pill{control.x, control.midY() - 9, 34, 18};
                fillRoundedRect(cr, pill, 9, on ? StudioStyle::selectionBackground : Rgba::grey(0.3));
                cairo_arc(cr, on ? pill.x + 25 : pill.x + 9, pill.midY(), 7, 0, 2 * M_PI);
                cairo_set_source_rgb(cr, 0.92, 0.92, 0.92);
                cairo_fill(cr);
            }
            // Menus show the item name with a down triangle at the control's x; other rows show
            // their value 12 past the control's right edge. Text is truncated to kValueWidth plus
            // the control's width.
            drawText(cr, fonts, textRun(metrics, truncatedText(metrics, StudioFonts::system, kFontSize,
                                                               row.kind == GenericParameterRow::Kind::menu
                                                                   ? menuText(row) + " \u25BE"
                                                                   : row.valueText,
                                                               kValueWidth + control.width),
                                        StudioFonts::system, kFontSize, StudioStyle::secondaryText,
                                        row.kind == GenericParameterRow::Kind::menu ? control.x
                                                                                    : control.x + control.width + 12,
                                        textTop));
        }
    }

    void mouse(bool press, double x, double y) override {
        // Any release ends a drag.
        if (!press) {
            dragging_.reset();
            return;
        }
        // The layout is rebuilt with the frame's width to match what draw laid out. The whole
        // line's frame is hit-tested, so clicking a row's name also acts on it.
        const auto all = lines(frame_.width);
        for (const Line& line : all) {
            if (!line.row || !line.frame.contains(x, y)) continue;
            const GenericParameterRow& row = *line.row;
            if (row.kind == GenericParameterRow::Kind::toggle) {
                // A switch flips between exactly 0 and 1.
                view_->setValue(line.index, row.value >= 0.5f ? 0.0f : 1.0f);
            } else if (row.kind == GenericParameterRow::Kind::menu) {
                // Steps by 1 and wraps: with min 0 and max 2, value 2 goes to 0.
                const float next = row.value + 1 > row.maxValue ? row.minValue : row.value + 1;
                view_->setValue(line.index, next);
            } else {
                // A slider starts dragging and takes the click's x at once.
                dragging_ = line.index;
                drag(line, x);
            }
            surface_->repaint();
            // Only the first row hit is handled.
            return;
        }
    }

    void motion(double x, double) override {
        // y is ignored, so a drag keeps following x even when the pointer leaves the row.
        if (!dragging_) return;
        for (const Line& line : lines(frame_.width)) {
            // The dragged row is found by its index in the rebuilt layout.
            if (line.row && line.index == *dragging_) drag(line, x);
        }
        surface_->repaint();
    }

private:
    struct Line {
        Rect frame;
        Rect control;
        std::string heading;
        // Null for heading lines. Otherwise it points into view_->rows() and stays valid only
        // while those rows do, which is why lines are rebuilt on each use.
        const GenericParameterRow* row = nullptr;
        std::size_t index = 0;
    };

    static std::string menuText(const GenericParameterRow& row) {
        // Index = value - min, with negatives clamped to 0 and the fraction dropped. Beyond the
        // item list, the row's own value text is shown instead.
        const auto i = static_cast<std::size_t>(std::max(0.0f, row.value - row.minValue));
        return i < row.items.size() ? row.items[i] : row.valueText;
    }

    std::vector<Line> lines(double width) const {
        std::vector<Line> out;
        const double m = AUGenericViewController::kMargin, h = AUGenericViewController::kRowHeight;
        double y = m;
        std::string group;
        const auto& rows = view_->rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A heading is inserted when a row's non-empty group differs from the previous row's
            // group. With groups "A", "A", "", "A", headings come before rows 0 and 3, because the
            // ungrouped row resets group.
            if (!rows[i].group.empty() && rows[i].group != group) {
                out.push_back(Line{Rect{m, y, width - 2 * m, h}, {}, rows[i].group, nullptr, 0});
                y += h;
            }
            group = rows[i].group;
            const Rect frame{m, y, width - 2 * m, h};
            // The control is at least 40 wide, so in narrow windows it can run into the value
            // column.
            const Rect control{m + kNameWidth, y, std::max(40.0, width - 2 * m - kNameWidth - kValueWidth), h};
            out.push_back(Line{frame, control, {}, &rows[i], i});
            y += h;
        }
        return out;
    }

    void drag(const Line& line, double x) {
        const GenericParameterRow& row = *line.row;
        // x maps linearly onto the control's width and is clamped, so dragging past either end
        // gives max or min.
        const double fraction = std::clamp((x - line.control.x) / line.control.width, 0.0, 1.0);
        view_->setValue(line.index, static_cast<AUValue>(row.minValue + fraction * (row.maxValue - row.minValue)));
    }

    const StudioResources& resources_;
    std::shared_ptr<AUGenericViewController> view_;
    std::shared_ptr<AUViewController> controller_;
    Rect frame_;
    std::string shown_;
    std::optional<std::size_t> dragging_;
    std::unique_ptr<CairoSurface> surface_;
};

}  // namespace

std::unique_ptr<EffectViewHost> EffectViewHost::make(DGL::Application& app, uintptr_t parentWindow,
                                                     const StudioResources& resources,
                                                     std::shared_ptr<AUViewController> controller, const Rect& frame) {
    // Remote controllers are checked first; the base pointer is kept too, for controller().
    if (auto remoteView = std::dynamic_pointer_cast<remote::RemoteViewController>(controller)) {
        return std::make_unique<RemoteViewHost>(app, parentWindow, std::move(remoteView), std::move(controller), frame);
    }
    if (auto generic = std::dynamic_pointer_cast<AUGenericViewController>(controller)) {
        return std::make_unique<GenericViewHost>(app, parentWindow, resources, std::move(generic), frame);
    }
    // Any other controller type gets no host.
    return nullptr;
}

}  // namespace tolvane::studio
