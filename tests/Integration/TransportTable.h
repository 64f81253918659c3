#pragma once
// Cases run once over each transport between broadcaster and host: loopback TCP, and shared memory where
// both ends offer it. A row is named by its transport ("tcp", "shm"), or by its case and its transport
// ("silent_shm") where the cases are a table of their own.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace ky::test {

inline const auto kEitherTransport = ::testing::Values("tcp", "shm");

inline std::string transportName(const ::testing::TestParamInfo<const char*>& row) {
    return row.param;
}

/// `Fixture`'s cases over either transport; the fixture's `transport` tells its peers which.
template <typename Fixture>
class OverEitherTransport : public Fixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        Fixture::SetUp();
        this->transport = GetParam();
    }
};

/// `Fixture`'s table of `Row`s (each with a `name`), every row over either transport.
template <typename Fixture, typename Row>
class RowsOverEitherTransport : public Fixture,
                                public ::testing::WithParamInterface<std::tuple<Row, const char*>> {
protected:
    void SetUp() override {
        Fixture::SetUp();
        this->transport = std::get<1>(this->GetParam());
    }
    const Row& row() const { return std::get<0>(this->GetParam()); }
};

template <typename Row>
std::string rowAndTransportName(const ::testing::TestParamInfo<std::tuple<Row, const char*>>& row) {
    return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param);
}

}  // namespace ky::test
