// The dialog that collects contacts' requests to see the user's presence and
// lets the user accept or refuse them, optionally adding the contacts.
#pragma once

#include <QDialog>
#include <QPointer>

class QCheckBox;
class QPushButton;
class QTreeWidget;

namespace zeph {

class TJabberSession;

class TfrmSubscribe : public QDialog {
    Q_OBJECT
public:
    // The one open dialog, made when missing; it frees itself when closed.
    static TfrmSubscribe* Instance(TJabberSession& session, QWidget* parent);
    static TfrmSubscribe* Current() { return current_; }

    // Rows listed at most. Requests come from anybody, through any server,
    // from as many made-up addresses as it likes; the server hands the
    // unanswered ones over again at the next login.
    static constexpr int kMaxRows = 500;

    // A request: ignored when a row with that address is listed or the list
    // is full; otherwise appended, checked, and the dialog is shown.
    void AddRequest(const QString& caption, const QString& address);
    int RowCount() const;
    QString RowAddress(int row) const;
    QString RowCaption(int row) const;
    bool RowChecked(int row) const;
    void SetRowChecked(int row, bool checked);

    // The group a new contact of this address goes into.
    static QString GroupFor(const QString& address);

    void Accept();
    void Reject();

    QTreeWidget* Rows;
    QCheckBox* AddToContacts;
    QPushButton* AcceptButton;
    QPushButton* RejectButton;
    QPushButton* DetailsButton;

private:
    TfrmSubscribe(TJabberSession& session, QWidget* parent);
    ~TfrmSubscribe() override;
    void showDetails();

    TJabberSession& session_;
    static inline TfrmSubscribe* current_ = nullptr;
};

}  // namespace zeph
