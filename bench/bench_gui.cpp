// The window's own costs, without the driver's: filling the card list at
// several sizes, opening a large list, and one read or write click with real
// mouse events. Runs offscreen against the fake driver.
#include "MainUnit.h"
#include "cardlist.h"
#include "cardlnk.h"
#include "fakedriver.h"
#include "ui/edit.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <array>

namespace {

std::size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void UseCards(int count)
{
    fake::Reset();
    fake::State().NumCards = count;
    fake::State().Cards.assign(static_cast<std::size_t>(count),
                               {.DeviceId = 0x5EED0024, .NameBytes = "Simulated digital I/O card, 24 lines"});
}

void BM_FillCardList(benchmark::State &state)
{
    const auto count = static_cast<int>(state.range(0));
    UseCards(count);
    std::size_t heap = 0;
    for (auto _ : state) {
        fake::State().Calls.clear();
        const std::size_t before = HeapInUse();
        QComboBox combo;
        FillCardList(combo);
        heap = HeapInUse() - before;
        benchmark::DoNotOptimize(combo.count());
    }
    state.counters["ns_per_card"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["heap_bytes_per_card"] = static_cast<double>(heap) / count;
}
BENCHMARK(BM_FillCardList)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The way the list was first filled, one entry at a time, kept to show what
// filling it in one step saves.
void BM_FillCardListOneByOne(benchmark::State &state)
{
    const auto count = static_cast<int>(state.range(0));
    UseCards(count);
    for (auto _ : state) {
        fake::State().Calls.clear();
        QComboBox combo;
        const int32_t n = GetNumCards();
        for (int32_t card = 0; card < n; ++card) {
            std::array<char, NameBufferSize> name{};
            int32_t size = NameBufferSize;
            uint32_t id = 0;
            const int32_t ok = QueryCardInfo(card, &id, nullptr, &size, name.data());
            combo.addItem(CardEntryText(card, ok != 0, id, size, name, 0));
        }
        benchmark::DoNotOptimize(combo.count());
    }
}
BENCHMARK(BM_FillCardListOneByOne)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The window from construction to its first paint, three cards.
void BM_CreateMainForm(benchmark::State &state)
{
    UseCards(3);
    for (auto _ : state) {
        TMainForm form;
        form.show();
        benchmark::DoNotOptimize(form.grab());
    }
}
BENCHMARK(BM_CreateMainForm)->Unit(benchmark::kMillisecond);

void BM_CreateBareWindow(benchmark::State &state)
{
    for (auto _ : state) {
        QWidget window;
        window.resize(193, 721);
        window.show();
        benchmark::DoNotOptimize(window.grab());
    }
}
BENCHMARK(BM_CreateBareWindow)->Unit(benchmark::kMillisecond);

// Opening a list of 10,000 cards: as the window shows it, and with the
// style's own popup, as the list first was.
void BM_OpenCardList10000(benchmark::State &state, bool stylePopup)
{
    UseCards(10000);
    TMainForm form;
    if (stylePopup)
        form.CardCombo->setStyle(QApplication::style());
    form.show();
    for (auto _ : state) {
        form.CardCombo->showPopup();
        QCoreApplication::processEvents();
        form.CardCombo->hidePopup();
    }
}
BENCHMARK_CAPTURE(BM_OpenCardList10000, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenCardList10000, stylePopup, true)->Unit(benchmark::kMillisecond);

void BM_ReadClick(benchmark::State &state)
{
    UseCards(3);
    TMainForm form;
    form.show();
    fake::State().ReadResult = 0x5A;
    for (auto _ : state) {
        fake::State().Calls.clear();
        QTest::mouseClick(PortRows[5].ReadButton, Qt::LeftButton);
    }
}
BENCHMARK(BM_ReadClick)->Unit(benchmark::kMicrosecond);

void BM_WriteClick(benchmark::State &state)
{
    UseCards(3);
    TMainForm form;
    form.show();
    PortRows[5].Edit->setText(QStringLiteral("5A"));
    for (auto _ : state) {
        fake::State().Calls.clear();
        QTest::mouseClick(PortRows[5].WriteButton, Qt::LeftButton);
    }
}
BENCHMARK(BM_WriteClick)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
