// The download window shown while an update is fetched: a progress bar and
// a line naming the file and the bytes so far.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

namespace zeph {

class TfrmAutoUpdate : public QWidget {
    Q_OBJECT
public:
    TfrmAutoUpdate();

    // "Download - NAME(DONE/TOTAL Bytes)"; the bar's maximum is the length
    // the server announced.
    void ShowProgress(const QString& fileName, qint64 done, qint64 total);

    QString BaseUrl;
    QString FileName;
    QLabel* lblHint = nullptr;
    QLabel* lblAbout = nullptr;
    QProgressBar* pbDownload = nullptr;
};

}  // namespace zeph
