// The bar over a page that could not be loaded or stopped working.
#pragma once

#include "shell/page_load.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace quarvel::shell {

// Shown above a network page whose load brought no document, or whose
// document is slow to finish, and above any page whose render process ended
// until it is loaded again, so that a frameless window is never a dead end:
// it can be dragged by the bar, loaded again or closed. It sits above the page,
// never over it. Hidden at first.
class ErrorBar : public QWidget {
public:
    ErrorBar(QWidget* parent, std::function<void()> retry, std::function<void()> close);
    void show_offer(PageLoad::Offer offer);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QLabel* text_ = nullptr;
    // Where the press was, from the window's top-left, while the bar itself
    // moves the window (no window manager does it).
    std::optional<QPoint> drag_from_;
};

}  // namespace quarvel::shell
