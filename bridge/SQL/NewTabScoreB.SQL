SCRIPT()
BEGIN
  -- Makes the scoreboard record table ScoreB available: created with its 69 columns when the
  -- database does not hold it yet. An existing table and its row are kept: the database is asked
  -- first, as a creation it refuses would go to the engine's log at every start. Should the table
  -- come meanwhile all the same (error 400), it is kept too; any other failure is raised again,
  -- so the start-up stops with it.
  DECLARE Existing CURSOR FOR Lookup;
  PREPARE Lookup FROM 'SELECT Name FROM Information.Tables WHERE UPPER(Name) = ''SCOREB''';
  OPEN Existing;
  IF ROWCOUNT(Existing) = 0 THEN
    EXECUTE IMMEDIATE 'CREATE TABLE "ScoreB"
  (
    "NewEvent" BOOLEAN,
    "ERound" INTEGER,
    "EAttempt" INTEGER,
    "EStart" INTEGER,
    "DiverA" VARCHAR(50) COLLATE "UNI",
    "SurnameA" VARCHAR(20) COLLATE "UNI",
    "DiverB" VARCHAR(50) COLLATE "UNI",
    "SurnameB" VARCHAR(20) COLLATE "UNI",
    "DiveNo" VARCHAR(4) COLLATE "UNI",
    "Position" VARCHAR(1) COLLATE "UNI",
    "Tariff" FLOAT,
    "Board" FLOAT,
    "J1" VARCHAR(3) COLLATE "UNI",
    "J2" VARCHAR(3) COLLATE "UNI",
    "J3" VARCHAR(3) COLLATE "UNI",
    "J4" VARCHAR(3) COLLATE "UNI",
    "J5" VARCHAR(3) COLLATE "UNI",
    "J6" VARCHAR(3) COLLATE "UNI",
    "J7" VARCHAR(3) COLLATE "UNI",
    "J8" VARCHAR(3) COLLATE "UNI",
    "J9" VARCHAR(3) COLLATE "UNI",
    "J10" VARCHAR(3) COLLATE "UNI",
    "J11" VARCHAR(3) COLLATE "UNI",
    "JTot" VARCHAR(4) COLLATE "UNI",
    "Points" FLOAT,
    "CumPoints" FLOAT,
    "SBMode" INTEGER,
    "Place" VARCHAR(4) COLLATE "UNI",
    "Needs" VARCHAR(20) COLLATE "UNI",
    "Predict" VARCHAR(20) COLLATE "UNI",
    "BackGrnd" INTEGER,
    "AText" INTEGER,
    "BText" INTEGER,
    "Labels" INTEGER,
    "M1" VARCHAR(30) COLLATE "UNI",
    "M2" VARCHAR(30) COLLATE "UNI",
    "M3" VARCHAR(30) COLLATE "UNI",
    "M4" VARCHAR(30) COLLATE "UNI",
    "M5" VARCHAR(30) COLLATE "UNI",
    "M6" VARCHAR(30) COLLATE "UNI",
    "M7" VARCHAR(30) COLLATE "UNI",
    "M8" VARCHAR(30) COLLATE "UNI",
    "Synch" BOOLEAN,
    "Tots" BOOLEAN,
    "ShowRank" BOOLEAN,
    "Jdgs" INTEGER,
    "Penalty" INTEGER,
    "Station" INTEGER,
    "Stations" VARCHAR(1) COLLATE "UNI",
    "FirstNameA" VARCHAR(30) COLLATE "UNI",
    "TeamA" VARCHAR(30) COLLATE "UNI",
    "TeamCodeA" VARCHAR(4) COLLATE "UNI",
    "FirstNameB" VARCHAR(30) COLLATE "UNI",
    "TeamB" VARCHAR(30) COLLATE "UNI",
    "TeamCodeB" VARCHAR(4) COLLATE "UNI",
    "EventTitle" VARCHAR(50) COLLATE "UNI",
    "DiveDescription" VARCHAR(55) COLLATE "UNI",
    "MeetTitle" VARCHAR(50) COLLATE "UNI",
    "NoOfRounds" INTEGER,
    "NoOfDivers" INTEGER,
    "ShortDiveName" VARCHAR(30) COLLATE "UNI",
    "ShortTitle" VARCHAR(20) COLLATE "UNI",
    "TeamA2" VARCHAR(30) COLLATE "UNI",
    "TeamCodeA2" VARCHAR(4) COLLATE "UNI",
    "TeamB2" VARCHAR(30) COLLATE "UNI",
    "TeamCodeB2" VARCHAR(4) COLLATE "UNI",
    "SecsPerDive" VARCHAR(20) COLLATE "UNI",
    "DoNotRank" BOOLEAN,
    "TeamEvent" INTEGER
  )';
  END IF;
  CLOSE Existing;
EXCEPTION
  IF ERRORCODE() <> 400 THEN
    RAISE;
  END IF;
END
