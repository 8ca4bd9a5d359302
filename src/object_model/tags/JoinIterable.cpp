/*
 * Joins queries through shared tags: it walks the tag objects and, for each, gives every
 * combination of one match per joined query. JoinIterable keeps the queries and starts a fresh
 * TagProduct for each iteration, count or emptiness test. The product works on keys alone;
 * JoinIterator turns each combination into a tuple of loaded objects. The fixture is held weakly
 * between calls, so each step locks it again and fails once it is closed.
 */
#include "object_model/tags/JoinIterable.hpp"

#include <cassert>

#include "bindings/python/PyToolkit.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

namespace {

[[noreturn]] void closedJoin() {
  THROWF(InputException) << "JoinIterator is no longer accessible (prefix or snapshot closed)";
  __builtin_unreachable();
}

}  // namespace

// --- TagProduct ---------------------------------------------------------------

TagProduct::TagProduct(TagFunction tagFunction, std::vector<std::unique_ptr<FT_Iterator>> factors,
                       std::unique_ptr<FT_Iterator> tags)
    : m_tagFunction(std::move(tagFunction)), m_factors(std::move(factors)), m_tags(std::move(tags)) {
  // Finds the first combination at once, so isEnd() is right before any next().
  seek();
}

// Starts at the tag object m_tags stands on without stepping first, so a caller that is done with
// a tag must advance m_tags itself. If no tag object matches every factor, the state stays null,
// which is the end.
void TagProduct::seek() {
  m_state.reset();
  if (!m_tags || m_factors.empty()) return;
  while (!m_tags->isEnd()) {
    const UniqueAddress key = m_tags->getKey();
    if (std::unique_ptr<FT_Iterator> tagged = m_tagFunction(key, -1)) {
      auto state = std::make_unique<State>();
      for (const std::unique_ptr<FT_Iterator>& factor : m_factors) {
        if (!factor) {
          // An empty joined query matches nothing.
          state->exhausted = true;
          break;
        }
        // Both sides are fresh streams, so m_factors is never advanced and each tag object is
        // matched against the whole of every factor.
        FT_JoinANDIterator<true> join(factor->beginTyped(-1), tagged->beginTyped(-1), -1);
        // With two matches for the first factor and three for the second, keys holds five entries,
        // ranges is (0, 2), (2, 3), and six combinations follow.
        const std::size_t offset = state->keys.size();
        while (!join.isEnd()) {
          UniqueAddress match;
          join.next(&match);
          state->keys.push_back(match);
        }
        const std::size_t count = state->keys.size() - offset;
        state->ranges.emplace_back(offset, count);
        state->counters.push_back(0);
        // One factor without a match leaves no combination, so the remaining factors are not read
        // and the tag object is skipped.
        state->exhausted = count == 0;
        if (state->exhausted) break;
      }
      if (!state->exhausted) {
        m_state = std::move(state);
        return;
      }
    }
    m_tags->next();
  }
}

void TagProduct::next(std::vector<UniqueAddress>& out) {
  assert(m_state);
  State& state = *m_state;
  out.resize(m_factors.size());
  // The combination is read before the counters move, since the step below may replace the state.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = state.keys[state.ranges[i].first + state.counters[i]];
  // An odometer whose first factor turns fastest.
  bool carry = true;
  // With two factors of two matches each, the counters go (0, 0), (1, 0), (0, 1), (1, 1); the next
  // step wraps both and leaves carry set.
  for (std::size_t i = 0; i < state.counters.size() && carry; ++i) {
    if (++state.counters[i] == state.ranges[i].second) {
      state.counters[i] = 0;
    } else {
      carry = false;
    }
  }
  // A carry out of the last factor means that the tag object is used up. Seeking now keeps isEnd()
  // exact, so the call that gives a tag's last combination also collects the next tag's matches.
  state.exhausted = carry;
  if (carry) {
    m_tags->next();
    seek();
  }
}

std::unique_ptr<TagProduct> TagProduct::begin() const {
  std::vector<std::unique_ptr<FT_Iterator>> factors;
  factors.reserve(m_factors.size());
  for (const std::unique_ptr<FT_Iterator>& factor : m_factors) factors.push_back(factor ? factor->beginTyped(-1) : nullptr);
  // Null streams stay null, so a product with an empty factor gives a copy that is empty as well.
  return std::make_unique<TagProduct>(m_tagFunction, std::move(factors), m_tags ? m_tags->beginTyped(-1) : nullptr);
}

void TagProduct::detach() {
  if (m_tags) m_tags->detach();
  for (const std::unique_ptr<FT_Iterator>& factor : m_factors) {
    if (factor) factor->detach();
  }
}

// --- JoinIterable -------------------------------------------------------------

JoinIterable::JoinIterable(const swine_ptr<Fixture>& fixture, std::vector<Query> factors, Query on, View view)
    : m_fixture(fixture), m_factors(std::move(factors)), m_on(std::move(on)), m_view(std::move(view)) {
  if (!m_view) m_view = [](const Query& query) -> std::shared_ptr<const ObjectIterable> { return query; };
}

JoinIterable::~JoinIterable() = default;

swine_ptr<Fixture> JoinIterable::getFixture() const {
  swine_ptr<Fixture> fixture = m_fixture.lock();
  // Another holder can keep a closed fixture alive, so a successful lock is not enough.
  if (!fixture || fixture->isClosed()) closedJoin();
  return fixture;
}

std::unique_ptr<TagProduct> JoinIterable::beginProduct() const {
  const swine_ptr<Fixture> fixture = getFixture();
  std::vector<std::unique_ptr<FT_Iterator>> factors;
  factors.reserve(m_factors.size());
  for (const Query& factor : m_factors) factors.push_back(m_view(factor)->beginFTQueryUnobserved(-1));
  std::unique_ptr<FT_Iterator> tags = m_view(m_on)->beginFTQueryUnobserved(-1);
  // The objects tagged with the object of the key: pending tag changes
  // are flushed first, so tags added in this transaction are seen.
  weak_swine_ptr<Fixture> weak = m_fixture;
  // Captures the fixture weakly, so a product left standing does not keep it alive; a close shows
  // up as an error at the next tag lookup.
  auto tagFunction = [weak](UniqueAddress key, int direction) -> std::unique_ptr<FT_Iterator> {
    const swine_ptr<Fixture> held = weak.lock();
    if (!held || held->isClosed()) THROWF(InternalException) << "Fixture closed while iteration";
    TagIndex& index = held->getResourceManager().select<TagIndex>();
    // Costs nothing when no change waits, unlike a full flush per tag.
    index.flushBatches();
    return index.getShortIndex().makeIterator(TagAddress(key.getAddress().getValue()), direction);
  };
  return std::make_unique<TagProduct>(std::move(tagFunction), std::move(factors), std::move(tags));
}

// Stops at the first tag object that all factors match, where getSize() steps through every
// combination.
bool JoinIterable::isEmpty() const { return beginProduct()->isEnd(); }

std::uint64_t JoinIterable::getSize() const {
  std::unique_ptr<TagProduct> product = beginProduct();
  std::uint64_t count = 0;
  std::vector<UniqueAddress> keys;
  // Tuples are not compared with each other: the same objects sharing two tag objects count twice,
  // just as iteration gives them twice.
  for (; !product->isEnd(); ++count) product->next(keys);
  return count;
}

std::shared_ptr<JoinIterator> JoinIterable::iter() const { return std::make_shared<JoinIterator>(*this); }

// --- JoinIterator -------------------------------------------------------------

JoinIterator::JoinIterator(const JoinIterable& source)
    : JoinIterable(source.getFixture(), source.m_factors, source.m_on, source.m_view) {
  // The views are taken in factor order and kept, because unload() pairs key i with view i.
  m_views.reserve(m_factors.size());
  for (const Query& factor : m_factors) m_views.push_back(m_view(factor));
  m_product = beginProduct();
}

JoinIterator::~JoinIterator() = default;

python::shared_py_object JoinIterator::next() {
  // Comes before the end test, so a closed prefix raises even when the product is already
  // finished.
  const swine_ptr<Fixture> fixture = getFixture();
  if (m_product->isEnd()) return {};
  std::vector<UniqueAddress> keys;
  m_product->next(keys);
  return unload(keys);
}

python::shared_py_object JoinIterator::unload(const std::vector<UniqueAddress>& keys) const {
  const swine_ptr<Fixture> fixture = getFixture();
  ClassFactory& factory = getClassFactory(*fixture);
  std::vector<python::shared_py_object> objects;
  objects.reserve(keys.size());
  // These are bare pointers; objects holds the references and must outlive the making of the
  // tuple.
  std::vector<PyObject*> items;
  items.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ObjectIterable& query = *m_views[i];
    // Language type and access flags come from the factor's own view, so objects in one tuple can
    // be loaded under different settings.
    objects.push_back(python::PyToolkit::unloadAnyObject(fixture, keys[i].getAddress().getValue(), factory,
                                                         query.getLangType(), keys[i].getInstanceId(),
                                                         query.getAccess()));
    items.push_back(objects.back().get());
  }
  python::shared_py_object tuple = python::PyToolkit::makeTuple(items);
  if (!tuple) python::PyToolkit::throwErrorWithPyErrorCheck("", "");
  return tuple;
}

void JoinIterator::detach() {
  if (m_product) m_product->detach();
}

}  // namespace kvl::object_model
