/*
 * Keeps a single subscription-request dialog. Instance makes it on first use, and the destructor,
 * run through WA_DeleteOnClose when it closes, clears the static pointer. AddRequest appends one
 * checkable row per new address and shows the window. Accept and Reject answer through the session
 * and close, so the next request opens a fresh dialog. Column 0 holds the caption and the check
 * box, and column 1 the address, which the row accessors read.
 */
#include "Subscribe.h"

#include "Contacts/Roster.h"
#include "Contacts/SubController.h"
#include "Contacts/XMLVCard.h"
#include "Session/Session.h"
#include "Settings/Language.h"
#include "XML/JabberID.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcSubscribe, "zeph.subscribe")

namespace zeph {

TfrmSubscribe* TfrmSubscribe::Instance(TJabberSession& session, QWidget* parent)
{
    // The session and parent only matter when the dialog is made; later calls return the existing
    // dialog whatever they pass.
    if (!current_)
        current_ = new TfrmSubscribe(session, parent);
    return current_;
}

TfrmSubscribe::TfrmSubscribe(TJabberSession& session, QWidget* parent) : QDialog(parent), session_(session)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Lang(QStringLiteral("SubscribeCaption")));
    auto* hint = new QLabel(Lang(QStringLiteral("SubscribeHint")), this);
    hint->setWordWrap(true);
    Rows = new QTreeWidget(this);
    Rows->setColumnCount(2);
    Rows->setHeaderLabels({Lang(QStringLiteral("SubscribeName")), Lang(QStringLiteral("SubscribeAddress"))});
    Rows->setRootIsDecorated(false);
    Rows->header()->setStretchLastSection(true);
    AddToContacts = new QCheckBox(Lang(QStringLiteral("SubscribeAdd")), this);
    AddToContacts->setChecked(true);
    AcceptButton = new QPushButton(Lang(QStringLiteral("Accept")), this);
    RejectButton = new QPushButton(Lang(QStringLiteral("Reject")), this);
    DetailsButton = new QPushButton(Lang(QStringLiteral("ViewProfile")), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(DetailsButton);
    buttons->addStretch();
    buttons->addWidget(AcceptButton);
    buttons->addWidget(RejectButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(Rows, 1);
    layout->addWidget(AddToContacts);
    layout->addLayout(buttons);
    resize(420, 280);
    connect(AcceptButton, &QPushButton::clicked, this, &TfrmSubscribe::Accept);
    connect(RejectButton, &QPushButton::clicked, this, &TfrmSubscribe::Reject);
    connect(DetailsButton, &QPushButton::clicked, this, &TfrmSubscribe::showDetails);
}

TfrmSubscribe::~TfrmSubscribe()
{
    // Clearing only when this is the registered dialog keeps Current() from pointing at freed
    // memory.
    if (current_ == this)
        current_ = nullptr;
}

void TfrmSubscribe::AddRequest(const QString& caption, const QString& address)
{
    for (int i = 0; i < RowCount(); ++i)
        if (RowAddress(i) == address)
            return;
    if (RowCount() >= kMaxRows) {
        qCWarning(lcSubscribe) << "too many subscription requests listed; ignoring" << address;
        return;
    }
    auto* row = new QTreeWidgetItem(Rows, {caption, address});
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(0, Qt::Checked);
    // An already visible dialog is not raised again, so a burst of requests does not keep pulling
    // it to the front.
    if (!isVisible()) {
        show();
        raise();
    }
}

int TfrmSubscribe::RowCount() const { return Rows->topLevelItemCount(); }

QString TfrmSubscribe::RowAddress(int row) const
{
    const QTreeWidgetItem* item = Rows->topLevelItem(row);
    return item ? item->text(1) : QString();
}

QString TfrmSubscribe::RowCaption(int row) const
{
    const QTreeWidgetItem* item = Rows->topLevelItem(row);
    return item ? item->text(0) : QString();
}

bool TfrmSubscribe::RowChecked(int row) const
{
    const QTreeWidgetItem* item = Rows->topLevelItem(row);
    return item && item->checkState(0) == Qt::Checked;
}

void TfrmSubscribe::SetRowChecked(int row, bool checked)
{
    if (QTreeWidgetItem* item = Rows->topLevelItem(row))
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

QString TfrmSubscribe::GroupFor(const QString& address)
{
    // Only the domain's start counts, ignoring case: "QQ.example.org" matches, "myqq.example.org"
    // does not. Any other domain gives an empty group.
    const QString domain = TJabberID(address).Domain;
    if (domain.startsWith(u"qq.", Qt::CaseInsensitive))
        return QStringLiteral("QQ好友");
    if (domain.startsWith(u"msn.", Qt::CaseInsensitive))
        return QStringLiteral("MSN好友");
    return QString();
}

void TfrmSubscribe::Accept()
{
    // A disabled box means no adding, even when it is ticked.
    const bool add = AddToContacts->isEnabled() && AddToContacts->isChecked();
    for (int i = 0; i < RowCount(); ++i) {
        const QString address = RowAddress(i);
        // In Accept an unchecked row is refused, so every listed row gets an answer.
        if (!RowChecked(i)) {
            SendUnsubscribed(session_, address);
            continue;
        }
        SendSubscribed(session_, address);
        // The contact is added with the row's caption and the group from GroupFor.
        if (add)
            session_.Roster().AddItem(address, RowCaption(i), GroupFor(address), true);
    }
    close();
}

void TfrmSubscribe::Reject()
{
    // Reject answers only the checked rows; unchecked rows get no reply at all.
    for (int i = 0; i < RowCount(); ++i)
        if (RowChecked(i))
            SendUnsubscribed(session_, RowAddress(i));
    close();
}

void TfrmSubscribe::showDetails()
{
    // With no current row the first row is used; an empty list does nothing.
    const QTreeWidgetItem* row = Rows->currentItem() ? Rows->currentItem() : Rows->topLevelItem(0);
    if (!row)
        return;
    const QString address = row->text(1);
    // The vCard may arrive after the dialog has closed and freed itself; the guarded pointer lets
    // the callback notice that.
    QPointer<TfrmSubscribe> self(this);
    RequestVCard(session_, address, [self, address](const TXMLVCard* card) {
        if (!self)
            return;
        QString text = address;
        // With no card only the address is shown; otherwise each non-blank field is added on its
        // own line, trimmed.
        if (card) {
            const QString name = (card->Given + u' ' + card->Family).trimmed();
            for (const QString& line : {card->Nickname, name, card->Email, card->OrgName, card->Description})
                if (!line.trimmed().isEmpty())
                    text += u'\n' + line.trimmed();
        }
        // open() shows the box window-modal without blocking here, and the box frees itself when
        // closed.
        auto* box = new QMessageBox(QMessageBox::Information, Lang(QStringLiteral("ViewProfile")), text,
                                    QMessageBox::Ok, self);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

}  // namespace zeph
