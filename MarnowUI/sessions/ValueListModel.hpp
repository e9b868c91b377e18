// ValueListModel: how QML sees a list of plain values that a session
// publishes (runs, log lines, job rows …).
//
// A session keeps its list as a std::vector of structs and hands every new
// version to assign(); the adapter turns the difference into row
// insertions, removals, moves and changes, never a reset, so that delegates,
// their focus and their scroll or slider positions survive a refresh.
//
//   By position (a list whose rows a Part identifies by index, such as the
//   log tail): row i of the old list is compared with row i of the new one;
//   unequal rows are changed, the rest inserted or removed at the end.
//   By identity (a list keyed by, say, the job label): rows whose key is gone
//   are removed, the others moved into the new order and changed when their
//   value differs, new keys inserted where they belong. Keys must be unique.
//
// Roles are named getters: {"text", [](const LogLine& l) { return QVariant(...); }}.
// QML reads them in delegates (required property string text) or with
// get(row). `count` follows the number of rows.
//
// GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>
#include <QVariantMap>
#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MarnowUI/sessions/MainThread.hpp"

namespace marnow::ui {

class ValueListModelBase : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
  public:
    using QAbstractListModel::QAbstractListModel;

    int count() const { return rowCount(); }
    // Every role of one row by name; empty for a row that does not exist.
    Q_INVOKABLE QVariantMap get(int row) const;

  Q_SIGNALS:
    void countChanged();
};

template <typename T>
class ValueListModel final : public ValueListModelBase {
  public:
    using Getter = std::function<QVariant(const T&)>;
    struct Role {
        QByteArray name;
        Getter get;
    };

    explicit ValueListModel(std::vector<Role> roles, QObject* parent = nullptr)
        : ValueListModelBase(parent), roles_(std::move(roles)) {}

    const std::vector<T>& values() const noexcept { return values_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(values_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const int column = role - Qt::UserRole;
        if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || column < 0 ||
            column >= static_cast<int>(roles_.size())) {
            return {};
        }
        return roles_[static_cast<std::size_t>(column)].get(values_[static_cast<std::size_t>(index.row())]);
    }

    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        for (std::size_t i = 0; i < roles_.size(); ++i) {
            names.insert(Qt::UserRole + static_cast<int>(i), roles_[i].name);
        }
        return names;
    }

    void assignByPosition(std::vector<T> next) {
        requireMainThread("ValueListModel::assignByPosition");
        const int before = rowCount();
        const std::size_t common = std::min(values_.size(), next.size());
        int firstChanged = -1;
        int lastChanged = -1;
        for (std::size_t i = 0; i < common; ++i) {
            if (!(values_[i] == next[i])) {
                values_[i] = std::move(next[i]);
                firstChanged = firstChanged < 0 ? static_cast<int>(i) : firstChanged;
                lastChanged = static_cast<int>(i);
            }
        }
        if (firstChanged >= 0) {
            Q_EMIT dataChanged(index(firstChanged), index(lastChanged));
        }
        if (next.size() > values_.size()) {
            beginInsertRows(QModelIndex(), static_cast<int>(values_.size()),
                            static_cast<int>(next.size()) - 1);
            for (std::size_t i = values_.size(); i < next.size(); ++i) {
                values_.push_back(std::move(next[i]));
            }
            endInsertRows();
        } else if (next.size() < values_.size()) {
            beginRemoveRows(QModelIndex(), static_cast<int>(next.size()),
                            static_cast<int>(values_.size()) - 1);
            values_.resize(next.size());
            endRemoveRows();
        }
        if (rowCount() != before) {
            Q_EMIT countChanged();
        }
    }

    template <typename KeyOf>
    void assignByIdentity(std::vector<T> next, KeyOf keyOf) {
        requireMainThread("ValueListModel::assignByIdentity");
        using Key = std::decay_t<decltype(keyOf(std::declval<const T&>()))>;
        const int before = rowCount();
        // 1. Remove the rows whose key is gone, from the end.
        std::unordered_map<Key, std::size_t> wanted;
        for (std::size_t i = 0; i < next.size(); ++i) {
            wanted.emplace(keyOf(next[i]), i);
        }
        for (int row = rowCount() - 1; row >= 0; --row) {
            if (wanted.find(keyOf(values_[static_cast<std::size_t>(row)])) == wanted.end()) {
                beginRemoveRows(QModelIndex(), row, row);
                values_.erase(values_.begin() + row);
                endRemoveRows();
            }
        }
        // 2. Walk the new order: keep, move up or insert each row.
        for (std::size_t target = 0; target < next.size(); ++target) {
            const Key key = keyOf(next[target]);
            std::size_t found = target;
            while (found < values_.size() && !(keyOf(values_[found]) == key)) {
                ++found;
            }
            const int row = static_cast<int>(target);
            if (found == values_.size()) {
                beginInsertRows(QModelIndex(), row, row);
                values_.insert(values_.begin() + row, std::move(next[target]));
                endInsertRows();
                continue;
            }
            if (found != target) {
                beginMoveRows(QModelIndex(), static_cast<int>(found), static_cast<int>(found), QModelIndex(),
                              row);
                T moved = std::move(values_[found]);
                values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(found));
                values_.insert(values_.begin() + row, std::move(moved));
                endMoveRows();
            }
            if (!(values_[target] == next[target])) {
                values_[target] = std::move(next[target]);
                Q_EMIT dataChanged(index(row), index(row));
            }
        }
        if (rowCount() != before) {
            Q_EMIT countChanged();
        }
    }

  private:
    std::vector<Role> roles_;
    std::vector<T> values_;
};

// A text role from a std::string member.
template <typename T>
typename ValueListModel<T>::Role textRole(const char* name, std::string T::*member) {
    return {QByteArray(name),
            [member](const T& value) { return QVariant(QString::fromStdString(value.*member)); }};
}

}  // namespace marnow::ui
