/*
 * Builds the strip that sits above a failed page with a message, Try again and Close, and lets the
 * user drag the window by it. show_offer picks the message from the page-load offer, or hides the
 * strip for none. A left press first asks the platform to move the window; only when that is
 * refused do the press, move and release handlers move it by hand through drag_from_.
 */
#include "shell/error_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

namespace quarvel::shell {

ErrorBar::ErrorBar(QWidget* parent, std::function<void()> retry, std::function<void()> close) : QWidget(parent) {
    setObjectName(QStringLiteral("quarvel-error-bar"));
    // Without this attribute a plain QWidget subclass does not paint the style sheet's background
    // colour.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#quarvel-error-bar { background-color: #2d2d30; }"
                                 "#quarvel-error-bar QLabel { color: #ffffff; }"));
    // The fixed vertical policy keeps the bar at its own height, so the page below takes the rest.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 6, 6);
    auto* text = text_ = new QLabel(QStringLiteral("This page could not be loaded."), this);
    auto* again = new QPushButton(QStringLiteral("Try again"), this);
    auto* shut = new QPushButton(QStringLiteral("Close"), this);
    again->setObjectName(QStringLiteral("quarvel-error-retry"));
    shut->setObjectName(QStringLiteral("quarvel-error-close"));
    row->addWidget(text, 1);
    row->addWidget(again);
    row->addWidget(shut);
    connect(again, &QPushButton::clicked, this, std::move(retry));
    connect(shut, &QPushButton::clicked, this, std::move(close));
    hide();
}

void ErrorBar::show_offer(PageLoad::Offer offer) {
    switch (offer) {
    case PageLoad::Offer::none: hide(); return;
    case PageLoad::Offer::failed: text_->setText(QStringLiteral("This page could not be loaded.")); break;
    case PageLoad::Offer::slow: text_->setText(QStringLiteral("This page is taking long to load.")); break;
    case PageLoad::Offer::stopped: text_->setText(QStringLiteral("This page stopped working.")); break;
    }
    show();
}

void ErrorBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    QWindow* handle = window()->windowHandle();
    if (handle && handle->startSystemMove()) return;
    // Offset of the press from the window's corner: a press at global (500, 300) on a window at
    // (400, 250) keeps (100, 50), so a move to (520, 310) puts the window at (420, 260).
    drag_from_ = event->globalPosition().toPoint() - window()->pos();
}

void ErrorBar::mouseMoveEvent(QMouseEvent* event) {
    if (drag_from_ && (event->buttons() & Qt::LeftButton)) {
        window()->move(event->globalPosition().toPoint() - *drag_from_);
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void ErrorBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) drag_from_.reset();
    QWidget::mouseReleaseEvent(event);
}

}  // namespace quarvel::shell
