/*
 * Makes the frameless top-level widget of a Window behave like a framed one: it resizes from a
 * margin along its edges with matching cursors, forwards close, resize, show, hide and state
 * changes to its owner, and turns local file drags anywhere in its widget tree into shell drag
 * events for the page instead of engine drops. keep_page_zoom adds a page script that stops
 * Ctrl+wheel zoom, and the event filter stops pinch zoom unless zoom_hot_keys is set.
 */
#include "shell/native_window.h"

#include "shell/window.h"

#include <QChildEvent>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>

namespace quarvel::shell {

namespace {

Qt::CursorShape cursor_for(Qt::Edges e) {
    // Corners are tested first, since each would also pass the single-axis tests below.
    if (e == (Qt::LeftEdge | Qt::TopEdge) || e == (Qt::RightEdge | Qt::BottomEdge)) return Qt::SizeFDiagCursor;
    if (e == (Qt::RightEdge | Qt::TopEdge) || e == (Qt::LeftEdge | Qt::BottomEdge)) return Qt::SizeBDiagCursor;
    if (e & (Qt::LeftEdge | Qt::RightEdge)) return Qt::SizeHorCursor;
    if (e & (Qt::TopEdge | Qt::BottomEdge)) return Qt::SizeVerCursor;
    return Qt::ArrowCursor;
}

}  // namespace

void keep_page_zoom(QWebEnginePage& page) {
    // The first listener of the window's capture phase: the engine zooms only on a
    // Ctrl+wheel whose default action no listener prevented.
    QWebEngineScript script;
    script.setName(QStringLiteral("quarvel-keep-zoom"));
    script.setSourceCode(QStringLiteral(
        "window.addEventListener('wheel', (event) => { if (event.ctrlKey) event.preventDefault(); },"
        " { capture: true, passive: false });"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    // On subframes too, so wheel events inside frames are caught as well.
    script.setRunsOnSubFrames(true);
    page.scripts().insert(script);
}

// Mouse tracking brings move events with no button held, so the edge cursor follows the pointer.
NativeWindow::NativeWindow(Window& owner) : owner_(owner) { setMouseTracking(true); }

void NativeWindow::setVisible(bool visible) {
    // The owner puts its view in place before the widget shows.
    if (visible) owner_.attach_view();
    QWidget::setVisible(visible);
}

void NativeWindow::watch_drops(QObject* target) {
    target->installEventFilter(this);
    for (QObject* child : target->children())
        if (child->isWidgetType()) watch_drops(child);
}

void NativeWindow::closeEvent(QCloseEvent* event) {
    // Ignored so Qt never closes the widget itself; the owner decides what a close does.
    event->ignore();
    owner_.on_close_requested();
}

void NativeWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (auto inner = owner_.inner_physical_size()) owner_.on_resized(inner->width(), inner->height());
}

void NativeWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) owner_.on_state_changed();
}

void NativeWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    owner_.on_state_changed();
}

void NativeWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    owner_.on_state_changed();
}

void NativeWindow::mouseMoveEvent(QMouseEvent* event) {
    setCursor(cursor_for(edges_at(event->position().toPoint())));
    QWidget::mouseMoveEvent(event);
}

void NativeWindow::mousePressEvent(QMouseEvent* event) {
    const Qt::Edges edges = edges_at(event->position().toPoint());
    // A left press within the margin hands the resize to the window system; anywhere else the
    // press goes on as usual.
    if (event->button() == Qt::LeftButton && edges && windowHandle()) {
        windowHandle()->startSystemResize(edges);
        return;
    }
    QWidget::mousePressEvent(event);
}

bool NativeWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ChildAdded: {
        QObject* child = static_cast<QChildEvent*>(event)->child();
        // Children added after watch_drops ran are watched as well.
        if (child->isWidgetType()) watch_drops(child);
        break;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = local_paths(drop->mimeData());
        // Drags with no local file, or on a window without file_drop, go on to their target
        // untouched.
        if (paths.isEmpty() || !owner_.config().file_drop) break;
        const QPoint pos = drop->position().toPoint();
        nlohmann::ordered_json position = {{"x", pos.x()}, {"y", pos.y()}};
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const QString& p : paths) list.push_back(p.toStdString());
        if (event->type() == QEvent::DragEnter)
            (void)owner_.app().emit_event("shell://drag-enter", {{"paths", list}, {"position", position}});
        else if (event->type() == QEvent::DragMove)
            (void)owner_.app().emit_event("shell://drag-over", {{"position", position}});
        else
            (void)owner_.app().emit_event("shell://drag-drop", {{"paths", list}, {"position", position}});
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        return true;  // the web engine never sees file drops
    }
    // A touchpad's pinch zooms; Ctrl with the wheel goes on to the page (keep_page_zoom).
    case QEvent::NativeGesture:
        if (!owner_.config().zoom_hot_keys &&
            static_cast<QNativeGestureEvent*>(event)->gestureType() == Qt::ZoomNativeGesture)
            return true;
        break;
    case QEvent::DragLeave:
        // dragging_files_ was set by the last local_paths call, so a leave is told only for a drag
        // that carried files.
        if (dragging_files_) (void)owner_.app().emit_event("shell://drag-leave", nlohmann::ordered_json::object());
        break;
    default:
        break;
    }
    (void)watched;
    return false;
}

QStringList NativeWindow::local_paths(const QMimeData* data) {
    QStringList paths;
    if (data && data->hasUrls())
        for (const QUrl& url : data->urls())
            if (url.isLocalFile()) paths << url.toLocalFile();
    dragging_files_ = !paths.isEmpty();
    return paths;
}

Qt::Edges NativeWindow::edges_at(QPoint p) const {
    // No edges while maximized or not resizable, so neither cursor nor press treats the border
    // specially.
    if (!owner_.config().resizable || isMaximized()) return {};
    Qt::Edges edges;
    if (p.x() < kResizeMargin) edges |= Qt::LeftEdge;
    if (p.x() >= width() - kResizeMargin) edges |= Qt::RightEdge;
    if (p.y() < kResizeMargin) edges |= Qt::TopEdge;
    // Within kResizeMargin of two sides both edges are set: at (1, 1) with a margin above 1, Left
    // and Top together give the diagonal cursor.
    if (p.y() >= height() - kResizeMargin) edges |= Qt::BottomEdge;
    return edges;
}

}  // namespace quarvel::shell
