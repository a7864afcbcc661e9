#pragma once

#include "platform/ApplicationCatalog.h"

#include <QDialog>

class QLineEdit;
class QListWidget;
class QPushButton;

// Lets the user choose one of the installed applications, by name and icon, with a filter.
// The list is read off the main thread and appears when it is ready.
class ApplicationPicker : public QDialog
{
    Q_OBJECT
public:
    explicit ApplicationPicker(platform::ApplicationCatalog &catalog, QWidget *parent = nullptr);

    // The chosen application once accepted.
    std::optional<platform::InstalledApplication> chosenApplication() const;
    bool isLoaded() const { return m_loaded; }
    QLineEdit *filterField() const { return m_filter; }
    QListWidget *list() const { return m_list; }

Q_SIGNALS:
    void loaded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fill(const QList<platform::InstalledApplication> &applications);
    void applyFilter();

    platform::ApplicationCatalog &m_catalog;
    QList<platform::InstalledApplication> m_applications;
    QLineEdit *m_filter;
    QListWidget *m_list;
    QPushButton *m_choose;
    bool m_loaded = false;
};
