#pragma once
// The main window's API page: the API test's tab host.
#include <QWidget>
#include <memory>

#include "app/main_pages.h"

std::unique_ptr<IMainPage> MakeApiTestPage(QWidget* parent);
