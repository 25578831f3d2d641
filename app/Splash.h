// The splash window shown while the program starts.
#pragma once

#include <QPixmap>
#include <QWidget>

namespace zeph {

class TfrmSplash : public QWidget {
    Q_OBJECT
public:
    TfrmSplash();
    // Shows the text at once, even before the event loop runs.
    void SetText(const QString& text);
    QString Text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
    QString text_;
};

// Keeps the window system served for a moment (the splash's pauses).
void WaitProcessingEvents(int ms);

}  // namespace zeph
