/*
 * Drives the valve and pump of one sample point through GPIO and reads its two transmitters. Each
 * switching method first asks its own permission flag, and an alarm goes through the same methods,
 * so a cleared permission holds back the alarm's switching too. The sensors are created here and
 * later handed to the ADC handlers, while reads go on through the raw pointers.
 */
#include "HvrSampleUnit.h"

#include "toolbox/Gpio.h"

std::atomic<int> HvrSampleUnit::HvrSampleUnit_units{0};

namespace {

// The direction comes before the value because sysfs refuses a value written to an input.
void exportOutputAtZero(int gpio) {
    gpio_export(gpio);
    gpio_dir_out(gpio);
    gpio_value(gpio, 0);
}

} // namespace

HvrSampleUnit::HvrSampleUnit(int valveGpio, int pumpGpio)
    : valveGpio(valveGpio), pumpGpio(pumpGpio), number(++HvrSampleUnit_units),
      ownedPressure(std::make_unique<Periph::pressureSensor>()),
      ownedTemperature(std::make_unique<Periph::temperatureSensor>()),
      pressure(ownedPressure.get()), temperature(ownedTemperature.get()) {
    exportOutputAtZero(valveGpio);
    exportOutputAtZero(pumpGpio);
    pressure->setConversionParms(kPressureA, kPressureB, kPressureC100Mbar, 0.0f);
    temperature->setConversionFactors(kTemperatureA, kTemperatureB, kTemperatureC);
}

HvrSampleUnit::~HvrSampleUnit() {
    --HvrSampleUnit_units;
    if (valveGpio != 0)
        gpio_unexport(valveGpio);
    if (pumpGpio != 0)
        gpio_unexport(pumpGpio);
}

void HvrSampleUnit::attachInputs(Periph::IOhandler& pressureAdc, Periph::IOhandler& temperatureAdc,
                                 unsigned char channel) {
    // release() empties the owner, so a second call adds nothing and the sensor is not deleted
    // twice.
    if (ownedPressure)
        pressureAdc.addSensor(channel, ownedPressure.release());
    if (ownedTemperature)
        temperatureAdc.addSensor(channel, ownedTemperature.release());
}

void HvrSampleUnit::startPump() {
    if (pumpStartAllowed.load())
        gpio_value(pumpGpio, 1);
}

void HvrSampleUnit::stopPump() {
    if (pumpStopAllowed.load())
        gpio_value(pumpGpio, 0);
}

void HvrSampleUnit::startSampling() {
    if (valveOpenAllowed.load())
        gpio_value(valveGpio, 1);
}

void HvrSampleUnit::stopSampling() {
    if (valveCloseAllowed.load())
        gpio_value(valveGpio, 0);
}

void HvrSampleUnit::setAlarm(bool on) {
    // Stored before the outputs are switched, so readers already get -1 while the valve closes.
    alarm.store(on);
    if (on) {
        // Counts each call with true, even when the alarm was already on.
        ++raised;
        stopSampling();
        stopPump();
    }
}

float HvrSampleUnit::getPressure() const {
    return getAlarm() ? -1.0f : pressure->getPressureBar();
}

float HvrSampleUnit::getTemperature() const {
    return getAlarm() ? -1.0f : temperature->getTemperatureC();
}

void HvrSampleUnit::setPressureFactor(float c) {
    pressure->setConversionParms(kPressureA, kPressureB, c, 0.0f);
}
