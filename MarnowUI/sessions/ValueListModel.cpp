#include "MarnowUI/sessions/ValueListModel.hpp"

namespace marnow::ui {

QVariantMap ValueListModelBase::get(int row) const {
    QVariantMap map;
    if (row < 0 || row >= rowCount()) {
        return map;
    }
    const QModelIndex at = index(row);
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it) {
        map.insert(QString::fromLatin1(it.value()), data(at, it.key()));
    }
    return map;
}

}  // namespace marnow::ui
