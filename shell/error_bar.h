// The bar over a network page that could not be loaded.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>

namespace quarvel::shell {

// Shown above a network page whose main frame shows the engine's error page,
// so that a frameless window is never a dead end: it can be dragged by the
// bar, loaded again or closed. Hidden at first.
class ErrorBar : public QWidget {
public:
    ErrorBar(QWidget* parent, std::function<void()> retry, std::function<void()> close);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Where the press was, from the window's top-left, while the bar itself
    // moves the window (no window manager does it).
    std::optional<QPoint> drag_from_;
};

}  // namespace quarvel::shell
