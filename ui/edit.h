// A single-line edit box whose height follows its font, as the platform's
// one-line edit height for that font.
#pragma once

#include <QLineEdit>

namespace ui {

class TEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TEdit(QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;

private:
    void FitHeight();
};

} // namespace ui
