// The main window: the card list, the register rows and the status bar.
#pragma once

#include "ui_MainUnit.h"

#include <QPointer>
#include <QWidget>

#include <vector>

class QPushButton;
namespace ui {
class TEdit;
}

// One register row. The main window owns the controls; a row only refers to them.
struct TPortRow {
    QPointer<ui::TEdit> Edit;
    QPointer<QPushButton> ReadButton;
    QPointer<QPushButton> WriteButton;
};

// Number of register rows, one per register offset from 0.
constexpr int RowCount = 20;

class TMainForm : public QWidget, public Ui::TMainForm {
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);

    void FormCreate(QObject *Sender);
    void PortReadClick(QObject *Sender);
    void PortWriteClick(QObject *Sender);

private:
    void BuildPortRows();
    void MakeRowButton(QPointer<QPushButton> &slot, int tag, const QString &caption,
                       const QString &description, int left, int top, void (TMainForm::*handler)(QObject *));
};

// The rows of the main window; element i serves register offset i.
extern std::vector<TPortRow> PortRows; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// The one main window, set by the main block.
extern TMainForm *MainForm; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
