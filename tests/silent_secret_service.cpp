// A Secret Service that never answers: it owns the service's name on the
// session bus and swallows every call, as a keyring does that waits behind a
// prompt nobody answers. Prints "ready" once it owns the name, then the
// interface and method of each call it swallows, one a line.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <iostream>

namespace {

class SilentObject final : public QDBusVirtualObject {
  public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        std::cout << message.interface().toStdString() << '.' << message.member().toStdString() << std::endl;
        return true;  // taken, so the bus library sends no error either
    }
    [[nodiscard]] QString introspect(const QString&) const override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    SilentObject silent;
    if (!bus.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::cerr << "silent_secret_service: " << bus.lastError().message().toStdString() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    return QCoreApplication::exec();
}
