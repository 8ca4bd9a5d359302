// WorkspaceView: a read-only Snapshot of the workspace's prefixes at fixed
// state numbers. At construction it fixes, for every prefix open in the
// workspace, the requested state number where one is given, else the last
// committed one; each fixture it hands out is a read-only fixture of its
// own over the head prefix at that state, opened on first use. Later
// commits, and changes uncommitted when the view was made, do not show.
// A prefix not open in the workspace when the view was made does not exist
// in it (prefixExists), even once opened through it (its state is then the
// last committed one at that open).
//
// Errors (InternalException): "WorkspaceView is closed" after close,
// "WorkspaceView does not support read/write access" for a read/write
// requirement, "No default fixture" for UUID 0 when the workspace had no
// current prefix, and at construction "Conflicting state numbers requested
// for the default fixture: <name>".
//
// Lifecycle: made by the workspace (Workspace::getSnapshot), which keeps it
// weakly and closes it when the workspace closes or is destroyed (a closed
// view no longer reaches the workspace: prefixExists gives false and the
// masking and filter states null); closed by close, its
// fixtures also one by one by close(name) (a later open of the name gives a
// new fixture at the same state). Thread safety: used under the API lock,
// like the workspace; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "workspace/Snapshot.hpp"

namespace kvl {

class Workspace;

class WorkspaceView final : public Snapshot {
public:
  using StateNums = std::unordered_map<std::string, std::uint64_t>;

  WorkspaceView(Workspace& workspace, std::optional<std::uint64_t> stateNum, const StateNums& stateNums);
  ~WorkspaceView() override;

  bool prefixExists(const PrefixName& name) const override;
  swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access = std::nullopt) override;
  swine_ptr<Fixture> tryGetFixture(const PrefixName& name, std::optional<AccessType> access = std::nullopt) override;
  swine_ptr<Fixture> getCurrentFixture() override;
  // Opens the view's fixture of an open workspace prefix (unlike the
  // workspace's, which only finds).
  swine_ptr<Fixture> tryFindFixture(const PrefixName& name) const override;
  void close(bool interpreterGone = false, ProcessTimer* parent = nullptr) override;
  bool close(const PrefixName& name) override;
  std::shared_ptr<LangCache> getLangCache() const override { return m_lang_cache; }
  bool isMutable() const override { return false; }
  std::shared_ptr<DataMaskingState> getDataMaskingState(const PrefixName& name) const override;
  std::shared_ptr<DataFilterState> getDataFilterState(const PrefixName& name) const override;
  Snapshot& getHead() override;
  std::optional<AccessType> getAccessType() const override { return AccessType::READ_ONLY; }
  std::size_t getFixtureCount() const override { return m_state_nums.size(); }

  // The state fixed for a head fixture, if any.
  std::optional<std::uint64_t> getStateNum(const Fixture& head);
  bool isClosed() const noexcept { return m_closed; }
  // False once a prefix the view fixed at its last committed state has
  // committed (or refreshed to) another: the frozen head view then gives
  // way to a new one, whichever path committed (autocommits included).
  bool isAtHead() const;

private:
  void checkAccess(std::optional<AccessType> access) const;
  swine_ptr<Fixture> openViewFixture(const swine_ptr<Fixture>& head);

  bool m_closed = false;
  StateNums m_requested;
  std::unordered_map<std::uint64_t, swine_ptr<Fixture>> m_fixtures;
  std::unordered_map<std::string, std::uint64_t> m_uuids;
  std::unordered_map<std::uint64_t, std::uint64_t> m_state_nums;
  std::shared_ptr<LangCache> m_lang_cache;
  // Keeps a shared-owned workspace alive as long as the view.
  std::shared_ptr<Snapshot> m_workspace_ref;
  Workspace* m_workspace;
  std::optional<std::uint64_t> m_default_uuid;
  std::unordered_set<std::uint64_t> m_initial_uuids;
};

}  // namespace kvl
