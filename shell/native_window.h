// The native top-level widget of a window.
#pragma once

#include <QStringList>
#include <QWidget>

class QMimeData;
class QWebEnginePage;

namespace quarvel::shell {

class Window;

// The width of the resize edge around the page of a frameless, resizable window.
inline constexpr int kResizeMargin = 4;

// Keeps Ctrl with the mouse wheel from zooming the page while the page still
// hears the wheel, ctrlKey set: a script of the window's own, in a world the
// page cannot reach, prevents the wheel's default action in every frame, never
// the event.
void keep_page_zoom(QWebEnginePage& page);

// Frameless with resize edges, close refusal, file drops handed to the page,
// and no pinch zoom unless the window's settings allow it.
class NativeWindow : public QWidget {
public:
    explicit NativeWindow(Window& owner);

    // Every way of showing goes through here: the page gets its view first.
    void setVisible(bool visible) override;
    // Hands file drops on target and its child widgets, present and later, to
    // the page, and keeps a touchpad's pinch from zooming it.
    void watch_drops(QObject* target);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStringList local_paths(const QMimeData* data);
    Qt::Edges edges_at(QPoint p) const;

    Window& owner_;
    bool dragging_files_ = false;
};

}  // namespace quarvel::shell
